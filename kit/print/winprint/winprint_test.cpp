/*
 * Drives the spooler functions against a mocked SpoolerAPI and checks the calls they make, the
 * buffer sizes they ask for and the values they read back. The mock answers in two steps: a call
 * with a null buffer is told the size and refused with kTooSmall, then a call with a real buffer
 * gets the data. PutName lays that data out as records pointing at texts in the same buffer. The
 * null and NotNull matchers keep the two steps apart, and each mock checks its expectations when
 * it goes out of scope.
 */
#include "kit/print/winprint/winprint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "kit/osutils/win/utf16.hpp"

namespace kit::print::winprint {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

// A call that matches none of the expectations set on its method fails the test. A method without
// expectations only warns and returns a default Error, which means success, so a forbidden call
// has to be ruled out with Times(0).
class MockSpooler : public SpoolerAPI {
 public:
  MOCK_METHOD(Error, GetDefaultPrinter, (char16_t*, uint32_t*), (override));
  MOCK_METHOD(Error, ClosePrinter, (RawPrinterHandle), (override));
  MOCK_METHOD(Error, OpenPrinter, (const char16_t*, RawPrinterHandle*, const void*), (override));
  MOCK_METHOD(Error, GetPrinter, (RawPrinterHandle, uint32_t, uint8_t*, uint32_t, uint32_t*), (override));
  MOCK_METHOD(Error, EnumPrinters, (uint32_t, const char16_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t*),
              (override));
  MOCK_METHOD(Error, EnumPrinterDrivers,
              (const char16_t*, const char16_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t*), (override));
  MOCK_METHOD(Error, WritePrinter, (RawPrinterHandle, const void*, uint32_t, uint32_t*), (override));
};

// The refusal that makes the code under test go on to its second call; a different first answer
// ends the exchange.
const Error kTooSmall = SpoolerErrno(ErrorInsufficientBuffer);

// Fills buffers the way the spooler does: records at their stride, texts after them.
void PutName(uint8_t* buffer, size_t recordOffset, size_t pointerOffset, size_t& textOffset, const std::u16string& s) {
  // The record gets an absolute address inside buffer, so the buffer must stay where it is until
  // the names have been read.
  auto* at = reinterpret_cast<char16_t*>(buffer + textOffset);
  // The count takes in the terminating zero, two bytes a unit: "Office" is 7 units and fills 14
  // bytes.
  std::memcpy(at, s.c_str(), (s.size() + 1) * 2);
  // The pointer is copied bytewise because buffer is plain bytes and holds no record object to
  // assign to.
  std::memcpy(buffer + recordOffset + pointerOffset, &at, sizeof at);
  // textOffset belongs to the caller and moves past this text, so the next PutName call does not
  // overwrite it.
  textOffset += (s.size() + 1) * 2;
}

TEST(Enumerations, ReadRecordsAtTheirStrideAfterSizing) {
  MockSpooler api;
  const std::vector<std::u16string> printers{u"Office", u"\\\\srv\\Floor 2"};
  // Two records and 64 bytes for the texts, of which these names use 14 + 28 = 42.
  const uint32_t need = 2 * PrinterInfo5Stride + 64;
  EXPECT_CALL(api, EnumPrinters(PrinterEnumLocal | PrinterEnumConnections, nullptr, 5, nullptr, 0, _, _))
      .WillOnce(Invoke([&](auto, auto, auto, auto, auto, uint32_t* needed, uint32_t*) {
        *needed = need;
        return kTooSmall;
      }));
  // The second call must repeat the flags of the first (local 2 plus connections 4 is 6) and pass
  // exactly the size it was told.
  EXPECT_CALL(api, EnumPrinters(6, nullptr, 5, ::testing::NotNull(), need, _, _))
      .WillOnce(Invoke([&](auto, auto, auto, uint8_t* buf, auto, uint32_t*, uint32_t* returned) {
        // Texts begin behind both records. Starting after one record would let the first text
        // overwrite the second record.
        size_t text = 2 * PrinterInfo5Stride;
        for (size_t i = 0; i < printers.size(); ++i) PutName(buf, i * PrinterInfo5Stride, 0, text, printers[i]);
        *returned = 2;
        return Error();
      }));
  auto names = AllPrinters(api);
  ASSERT_FALSE(names.err) << names.err.Text();
  EXPECT_EQ(names.value, (std::vector<std::string>{"Office", "\\\\srv\\Floor 2"}));

  EXPECT_CALL(api, EnumPrinterDrivers(nullptr, nullptr, 8, nullptr, 0, _, _))
      .WillOnce(Invoke([&](auto, auto, auto, auto, auto, uint32_t* needed, uint32_t*) {
        *needed = 2 * DriverInfo8Stride + 64;
        return kTooSmall;
      }));
  // The buffer size is left open here; the printer half of the test already pins that it equals
  // the size reported.
  EXPECT_CALL(api, EnumPrinterDrivers(nullptr, nullptr, 8, ::testing::NotNull(), _, _, _))
      .WillOnce(Invoke([&](auto, auto, auto, uint8_t* buf, auto, uint32_t*, uint32_t* returned) {
        // The two driver names have 25 and 5 characters, so with their zeros they take 52 + 12 =
        // 64 bytes, just the room that the sizing answer added.
        size_t text = 2 * DriverInfo8Stride;
        PutName(buf, 0, DriverInfo8NameOffset, text, u"Zentrel Global PostScript");
        PutName(buf, DriverInfo8Stride, DriverInfo8NameOffset, text, u"Other");
        *returned = 2;
        return Error();
      }));
  auto drivers = AllPrinterDrivers(api);
  ASSERT_FALSE(drivers.err) << drivers.err.Text();
  EXPECT_EQ(drivers.value, (std::vector<std::string>{"Zentrel Global PostScript", "Other"}));
}

// An answer other than kTooSmall must end the enumeration at once. A second call would bring a
// non-null buffer, match no expectation and fail the test.
TEST(Enumerations, FirstCallDecides) {
  struct Case {
    const char* name;
    Error first;
    bool empty;
    std::string text;
  };
  const Case cases[] = {
      {"success means an empty list", Error(), true, ""},
      {"another error is a failure", SpoolerErrno(RpcServerUnavailable), false,
       "EnumPrinters failed! Error The RPC server is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mock for each case keeps the expectations of one case from serving the next.
    MockSpooler api;
    EXPECT_CALL(api, EnumPrinters(_, _, _, nullptr, 0, _, _)).WillOnce(Return(c.first));
    auto r = AllPrinters(api);
    if (c.empty) {
      EXPECT_FALSE(r.err);
      EXPECT_TRUE(r.value.empty());
    } else {
      EXPECT_EQ(r.err.Text(), c.text);
    }
    // The same first answer goes to the driver list, whose failure text differs only in the
    // procedure it names; c.text holds the printer version.
    EXPECT_CALL(api, EnumPrinterDrivers(_, _, _, nullptr, 0, _, _)).WillOnce(Return(c.first));
    auto d = AllPrinterDrivers(api);
    if (c.empty)
      EXPECT_TRUE(d.value.empty() && !d.err);
    else
      EXPECT_EQ(d.err.Text(), "EnumPrinterDrivers failed! Error The RPC server is unavailable.");
  }
}

// Only a failure of the sizing call gets the "failed!" text. An error from the filling call must
// come back as the spooler gave it, which Is checks.
TEST(Enumerations, SecondCallErrorIsReturnedUnchanged) {
  MockSpooler api;
  const Error denied = SpoolerErrno(5);
  // This answer writes no size, so the next expectation accepts whatever size is passed.
  EXPECT_CALL(api, EnumPrinters(_, _, _, nullptr, 0, _, _)).WillOnce(Return(kTooSmall));
  EXPECT_CALL(api, EnumPrinters(_, _, _, ::testing::NotNull(), _, _, _)).WillOnce(Return(denied));
  EXPECT_TRUE(AllPrinters(api).err.Is(denied));
}

// GetDefaultPrinter counts in UTF-16 units and not in bytes: 7 units are six letters and the zero,
// and the mock then copies 7 * 2 = 14 bytes.
TEST(DefaultPrinter, SizesInUnitsAndFailsWithoutDefault) {
  MockSpooler api;
  EXPECT_CALL(api, GetDefaultPrinter(nullptr, _)).WillOnce(Invoke([](char16_t*, uint32_t* size) {
    *size = 7;
    return kTooSmall;
  }));
  // Pointee(7u) checks that the size from the first call is handed back in through the same kind
  // of pointer.
  EXPECT_CALL(api, GetDefaultPrinter(::testing::NotNull(), ::testing::Pointee(7u)))
      .WillOnce(Invoke([](char16_t* buf, uint32_t*) {
        std::memcpy(buf, u"Office", 14);
        return Error();
      }));
  auto r = DefaultPrinter(api);
  EXPECT_EQ(r.value, "Office");

  // This newer expectation is tried before the used-up one above, so the second DefaultPrinter
  // call gets the not-found error at its sizing step.
  EXPECT_CALL(api, GetDefaultPrinter(nullptr, _)).WillOnce(Return(SpoolerErrno(ErrorFileNotFound)));
  EXPECT_EQ(DefaultPrinter(api).err.Text(),
            "GetDefaultPrinter failed! Error The system cannot find the file specified.");
}

TEST(Printer, InfoGetsSlackAndCloseReleasesOnce) {
  // The mock is declared before the printer that will point at it, so it is still alive when the
  // printer is destroyed.
  MockSpooler api;
  EXPECT_CALL(api, OpenPrinter(_, _, nullptr)).WillOnce(Invoke([](const char16_t* name, RawPrinterHandle* h, auto) {
    EXPECT_EQ(kit::osutils::win::FromUTF16(name), "Office");
    *h = 42;
    return Error();
  }));
  EXPECT_CALL(api, GetPrinter(42, 2, nullptr, 0, _)).WillOnce(Invoke([](auto, auto, auto, auto, uint32_t* needed) {
    *needed = sizeof(PrinterInfo2W) + 32;
    return kTooSmall;
  }));
  // Level 2 asks for 1024 bytes more than the spooler reported. The level 4 read in the last test
  // asks for the exact size.
  EXPECT_CALL(api, GetPrinter(42, 2, ::testing::NotNull(), sizeof(PrinterInfo2W) + 32 + 1024, _))
      .WillOnce(Invoke([](auto, auto, uint8_t* buf, auto, auto) {
        // Text pointers left null in the zeroed record must read as empty strings, as the
        // PrinterName check below shows.
        PrinterInfo2W rec{};
        // IsShared has to be worked out from this bit mask, since the mock supplies no separate
        // flag.
        rec.Attributes = PrinterAttributeShared | PrinterAttributeLocal;
        rec.Jobs = 3;
        std::memcpy(buf, &rec, sizeof rec);
        size_t text = sizeof rec;
        PutName(buf, 0, offsetof(PrinterInfo2W, PortName), text, u"pd_Office");
        return Error();
      }));
  // One call is allowed, so neither the second Close nor the destructor may hand handle 42 to the
  // spooler again.
  EXPECT_CALL(api, ClosePrinter(42)).WillOnce(Return(Error()));
  auto p = NiceOpenPrinter(api, "Office");
  ASSERT_FALSE(p.err);
  auto info = p.value.GetInfo();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.PortName, "pd_Office");
  EXPECT_EQ(info.value.PrinterName, "");
  EXPECT_TRUE(info.value.IsShared);
  EXPECT_EQ(info.value.Jobs, 3u);
  EXPECT_FALSE(p.value.Close());
  // The first Close gave up the handle, so a repeated one reports an invalid handle from the
  // wrapper itself.
  EXPECT_TRUE(p.value.Close().Is(SpoolerErrno(ErrorInvalidHandle)));
  // An empty write counts 0 bytes even after the printer has been closed.
  EXPECT_EQ(p.value.Write("").value, 0u);
}

// One open and level 4: the name as the spooler holds it, "" for a name it
// has no printer of, and any other failure of the open as a failure.
TEST(OpenedPrinterName, OneOpenAndLevelFour) {
  struct Case {
    const char* name;
    Error openErr;
    std::string want;
    std::string wantErr;
  };
  // A missing printer is an answer and not a failure: it gives "" with an empty error text. A
  // spooler that cannot be reached must stay an error, or the two would look alike.
  const Case cases[] = {
      {"held", {}, "Office", ""},
      {"no printer of that name", SpoolerErrno(ErrorInvalidPrinterName), "", ""},
      {"the spooler does not answer", SpoolerErrno(RpcServerUnavailable), "",
       "OpenPrinter failed! Error The RPC server is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockSpooler api;
    // Times(0) turns a lookup through the full printer list into a failure.
    EXPECT_CALL(api, EnumPrinters).Times(0);
    EXPECT_CALL(api, OpenPrinter(_, _, nullptr)).WillOnce(Invoke([&](const char16_t* name, RawPrinterHandle* h, auto) {
      EXPECT_EQ(kit::osutils::win::FromUTF16(name), "office");
      *h = 7;
      return c.openErr;
    }));
    // The level 4 read and the close are expected only after a successful open.
    if (!c.openErr) {
      EXPECT_CALL(api, GetPrinter(7, 4, nullptr, 0, _)).WillOnce(Invoke([](auto, auto, auto, auto, uint32_t* needed) {
        *needed = sizeof(PrinterInfo4W) + 14;
        return kTooSmall;
      }));
      EXPECT_CALL(api, GetPrinter(7, 4, ::testing::NotNull(), sizeof(PrinterInfo4W) + 14, _))
          .WillOnce(Invoke([](auto, auto, uint8_t* buf, auto, auto) {
            PrinterInfo4W rec{};
            std::memcpy(buf, &rec, sizeof rec);
            size_t text = sizeof rec;
            // The record says "Office" while the test asks for "office", so returning the argument
            // unchanged would fail.
            PutName(buf, 0, offsetof(PrinterInfo4W, PrinterName), text, u"Office");
            return Error();
          }));
      // The handle opened for the lookup must be closed before the mock goes away.
      EXPECT_CALL(api, ClosePrinter(7)).WillOnce(Return(Error()));
    }
    auto got = OpenedPrinterName(api, "office");
    EXPECT_EQ(got.err.Text(), c.wantErr);
    EXPECT_EQ(got.value, c.want);
  }
}

}  // namespace
}  // namespace kit::print::winprint
