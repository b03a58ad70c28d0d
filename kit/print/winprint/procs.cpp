/*
 * Keeps one Error value per Windows error code in a table shared by the process. SpoolerErrno
 * fills the table on demand, and SpoolerErrorCode searches it from an error back to its code, so
 * it knows just the codes SpoolerErrno has already been asked for.
 */
#include "kit/print/winprint/procs.hpp"

#include <map>
#include <mutex>

#include "kit/base/format.hpp"

namespace kit::print::winprint {
namespace {

const char* MessageOf(uint32_t code) {
  switch (code) {
    case ErrorFileNotFound:
      return "The system cannot find the file specified.";
    case ErrorAccessDenied:
      return "Access is denied.";
    case ErrorInvalidHandle:
      return "The handle is invalid.";
    case ErrorInvalidParameter:
      return "The parameter is incorrect.";
    case ErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case ErrorInvalidLevel:
      return "The system call level is not correct.";
    case RpcServerUnavailable:
      return "The RPC server is unavailable.";
    case ErrorInvalidPrinterName:
      return "The printer name is invalid.";
    default:
      return nullptr;
  }
}

struct Table {
  std::mutex mu;
  std::map<uint32_t, Error> byCode;
};

Table& Errors() {
  static Table table;
  return table;
}

}  // namespace

Error SpoolerErrno(uint32_t code) {
  Table& t = Errors();
  // Held over both the search and the insertion, or two threads could make two different values
  // for one code.
  std::lock_guard lock(t.mu);
  auto it = t.byCode.find(code);
  if (it != t.byCode.end()) return it->second;
  // Null for a code without a text, such as 5000, which then reads "winapi error #5000".
  const char* text = MessageOf(code);
  Error err = Error::New(text ? std::string(text) : Sprintf("winapi error #%d", code));
  t.byCode.emplace(code, err);
  return err;
}

uint32_t SpoolerErrorCode(const Error& err) {
  Table& t = Errors();
  std::lock_guard lock(t.mu);
  for (const auto& [code, e] : t.byCode)
    if (err.Is(e)) return code;
  return 0;
}

}  // namespace kit::print::winprint
