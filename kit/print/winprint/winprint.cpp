/*
 * Wraps the spooler procedures in calls that return strings, lists and an owning Printer. Most
 * queries call the procedure twice: first without a buffer, to learn the size from the
 * "insufficient buffer" error, then with a buffer of that size. The records that come back hold
 * pointers into that buffer, so each function copies the text out before the buffer goes. A
 * Printer keeps a pointer to the SpoolerAPI it was opened with, which therefore has to outlive it.
 */
#include "kit/print/winprint/winprint.hpp"

#include <cstring>
#include <utility>

#include "kit/base/format.hpp"
#include "kit/osutils/win/utf16.hpp"

namespace kit::print::winprint {
namespace {

using kit::osutils::win::UTF16PtrToString;

constexpr uint32_t kEnumFlags = PrinterEnumLocal | PrinterEnumConnections;
constexpr size_t kListNameUnits = 1024;
constexpr size_t kInfoNameUnits = 260;
constexpr size_t kInfoTextUnits = 1024;
// Spare bytes for the second GetPrinter call, in case the record has grown since the first one: a
// need of 400 is offered 1424.
constexpr uint32_t kInfoSlack = 1024;

bool IsInsufficientBuffer(const Error& err) { return err.Is(SpoolerErrno(ErrorInsufficientBuffer)); }

// A buffer aligned for the pointers inside the records the spooler writes.
class RecordBuffer {
 public:
  // Rounds up to whole 8-byte words and adds one: 20 bytes give 3 + 1 words, and 0 bytes still
  // give one, so Data() points at real storage. The cast comes before the addition so that a size
  // near the 32-bit limit does not wrap.
  explicit RecordBuffer(uint32_t bytes) : words_((static_cast<size_t>(bytes) + 7) / 8 + 1, 0) {}
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  template <class T>
  T RecordAt(size_t offset) {
    T record;
    std::memcpy(&record, Data() + offset, sizeof record);
    return record;
  }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

// The source is left without an api_, so its destructor closes nothing and the handle has one
// owner.
Printer::Printer(Printer&& other) noexcept : api_(std::exchange(other.api_, nullptr)), h_(std::exchange(other.h_, 0)) {}

// Closes the handle held so far before taking the other. Without the self check, an assignment to
// itself would close the handle it is meant to keep.
Printer& Printer::operator=(Printer&& other) noexcept {
  if (this != &other) {
    (void)Close();
    api_ = std::exchange(other.api_, nullptr);
    h_ = std::exchange(other.h_, 0);
  }
  return *this;
}

Printer::~Printer() { (void)Close(); }

// A null api_ marks a closed or moved-from printer. The handle is given up even when ClosePrinter
// fails, so a second call returns the invalid handle error and does not reach the spooler.
Error Printer::Close() {
  if (!api_) return SpoolerErrno(ErrorInvalidHandle);
  Error err = api_->ClosePrinter(h_);
  api_ = nullptr;
  h_ = 0;
  return err;
}

Result<PrinterInfo> Printer::GetInfo() const {
  if (!api_) return SpoolerErrno(ErrorInvalidHandle);
  uint32_t needed = 0;
  Error err = api_->GetPrinter(h_, 2, nullptr, 0, &needed);
  // Anything but "insufficient buffer" is an error here, even success, since a printer always has
  // a record to return.
  if (!IsInsufficientBuffer(err)) return Errorf("GetPrinter failed! Error %v", err);
  uint32_t size = needed + kInfoSlack;
  RecordBuffer buf(size);
  if (Error e = api_->GetPrinter(h_, 2, buf.Data(), size, &needed)) return e;
  auto raw = buf.RecordAt<PrinterInfo2W>(0);
  PrinterInfo info;
  info.ServerName = UTF16PtrToString(raw.ServerName, kInfoNameUnits);
  info.PrinterName = UTF16PtrToString(raw.PrinterName, kInfoNameUnits);
  info.ShareName = UTF16PtrToString(raw.ShareName, kInfoNameUnits);
  info.PortName = UTF16PtrToString(raw.PortName, kInfoNameUnits);
  info.DriverName = UTF16PtrToString(raw.DriverName, kInfoNameUnits);
  info.Comment = UTF16PtrToString(raw.Comment, kInfoTextUnits);
  info.Location = UTF16PtrToString(raw.Location, kInfoTextUnits);
  info.PrintProcessor = UTF16PtrToString(raw.PrintProcessor, kInfoTextUnits);
  info.Datatype = UTF16PtrToString(raw.Datatype, kInfoTextUnits);
  info.Parameters = UTF16PtrToString(raw.Parameters, kInfoTextUnits);
  info.Jobs = raw.Jobs;
  info.Status = raw.Status;
  info.Attributes = raw.Attributes;
  info.IsShared = (raw.Attributes & PrinterAttributeShared) != 0;
  return info;
}

Result<std::string> Printer::GetName() const {
  if (!api_) return SpoolerErrno(ErrorInvalidHandle);
  uint32_t needed = 0;
  Error err = api_->GetPrinter(h_, 4, nullptr, 0, &needed);
  if (!IsInsufficientBuffer(err)) return Errorf("GetPrinter failed! Error %v", err);
  RecordBuffer buf(needed);
  if (Error e = api_->GetPrinter(h_, 4, buf.Data(), needed, &needed)) return e;
  return UTF16PtrToString(buf.RecordAt<PrinterInfo4W>(0).PrinterName, kInfoNameUnits);
}

// An empty write returns 0 before the handle is looked at, so it succeeds on a closed printer too.
// Other data goes out in one call, and the result is the count the spooler reports.
Result<uint32_t> Printer::Write(std::string_view data) const {
  if (data.empty()) return uint32_t{0};
  if (!api_) return SpoolerErrno(ErrorInvalidHandle);
  uint32_t written = 0;
  if (Error err = api_->WritePrinter(h_, data.data(), static_cast<uint32_t>(data.size()), &written)) return err;
  return written;
}

Result<std::string> DefaultPrinter(SpoolerAPI& api) {
  uint32_t size = 0;
  Error err = api.GetDefaultPrinter(nullptr, &size);
  if (!IsInsufficientBuffer(err)) return Errorf("GetDefaultPrinter failed! Error %v", err);
  // The size counts UTF-16 units, not bytes, so it is used as the string's length.
  std::u16string buf(size, u'\0');
  if (Error e = api.GetDefaultPrinter(buf.data(), &size)) return e;
  return UTF16PtrToString(buf.data(), buf.size());
}

Result<std::vector<std::string>> AllPrinters(SpoolerAPI& api) {
  uint32_t needed = 0, returned = 0;
  Error err = api.EnumPrinters(kEnumFlags, nullptr, 5, nullptr, 0, &needed, &returned);
  // Success without a buffer means that there was nothing to list.
  if (!err) return std::vector<std::string>{};
  if (!IsInsufficientBuffer(err)) return Errorf("EnumPrinters failed! Error %v", err);
  RecordBuffer buf(needed);
  if (Error e = api.EnumPrinters(kEnumFlags, nullptr, 5, buf.Data(), needed, &needed, &returned)) return e;
  std::vector<std::string> names;
  // The records stand one after another at a fixed stride from the start of the buffer, so record
  // 2 is at 2 * PrinterInfo5Stride.
  for (uint32_t i = 0; i < returned; ++i)
    names.push_back(UTF16PtrToString(buf.RecordAt<PrinterInfo5W>(i * PrinterInfo5Stride).PrinterName, kListNameUnits));
  return names;
}

Result<std::vector<std::string>> AllPrinterDrivers(SpoolerAPI& api) {
  uint32_t needed = 0, returned = 0;
  Error err = api.EnumPrinterDrivers(nullptr, nullptr, 8, nullptr, 0, &needed, &returned);
  if (!err) return std::vector<std::string>{};
  if (!IsInsufficientBuffer(err)) return Errorf("EnumPrinterDrivers failed! Error %v", err);
  RecordBuffer buf(needed);
  if (Error e = api.EnumPrinterDrivers(nullptr, nullptr, 8, buf.Data(), needed, &needed, &returned)) return e;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < returned; ++i) {
    // Reads only the name pointer of each record, at its offset within the stride, rather than the
    // whole structure.
    auto name = buf.RecordAt<char16_t*>(i * DriverInfo8Stride + DriverInfo8NameOffset);
    names.push_back(UTF16PtrToString(name, kListNameUnits));
  }
  return names;
}

Result<Printer> NiceOpenPrinter(SpoolerAPI& api, std::string_view name) {
  auto wide = kit::osutils::win::UTF16FromString(name);
  if (wide.err) return wide.err;
  RawPrinterHandle h = 0;
  if (Error err = api.OpenPrinter(wide.value.c_str(), &h, nullptr)) return err;
  return Printer(&api, h);
}

// A name the spooler does not know gives an empty string and no error; other failures to open are
// errors. The printer opened here is closed on return.
Result<std::string> OpenedPrinterName(SpoolerAPI& api, std::string_view name) {
  auto printer = NiceOpenPrinter(api, name);
  if (printer.err.Is(SpoolerErrno(ErrorInvalidPrinterName))) return std::string();
  if (printer.err) return Errorf("OpenPrinter failed! Error %v", printer.err);
  return printer.value.GetName();
}

Result<std::string> DefaultPrinter() { return DefaultPrinter(DefaultSpooler()); }
Result<std::vector<std::string>> AllPrinters() { return AllPrinters(DefaultSpooler()); }
Result<std::vector<std::string>> AllPrinterDrivers() { return AllPrinterDrivers(DefaultSpooler()); }
Result<Printer> NiceOpenPrinter(std::string_view name) { return NiceOpenPrinter(DefaultSpooler(), name); }

}  // namespace kit::print::winprint
