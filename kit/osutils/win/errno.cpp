/*
 * Turns Windows error codes into comparable error values. ErrorFromCode handles two special codes
 * itself and passes the rest to Errno, which builds a value on first request and keeps it in a map
 * shared by all threads. The text comes from a small table, with a numbered fallback.
 */
#include "kit/osutils/win/errno.hpp"

#include <map>
#include <mutex>

#include "kit/base/format.hpp"

namespace kit::osutils::win {
namespace {

const char* MessageOf(uint32_t code) {
  switch (code) {
    case ErrorFileNotFound:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case ErrorAccessDenied:
      return "Access is denied.";
    case ErrorInvalidHandle:
      return "The handle is invalid.";
    case ErrorInvalidParameter:
      return "The parameter is incorrect.";
    case ErrorIOPending:
      return "Overlapped I/O operation is in progress.";
    case ErrorNoToken:
      return "An attempt was made to reference a token that does not exist.";
    case 1314:
      return "A required privilege is not held by the client.";
    case ErrorBadTokenType:
      return "The type of the token is inappropriate for its attempted use.";
    case ErrorSessionNotFound:
      return "The specified session cannot be found.";
    default:
      return nullptr;
  }
}

}  // namespace

Error Errno(uint32_t code) {
  static std::mutex mu;
  static std::map<uint32_t, Error> known;
  // Held across both lookup and insertion, so two threads asking for a new code cannot each create
  // a value for it.
  std::lock_guard lock(mu);
  auto it = known.find(code);
  if (it != known.end()) return it->second;
  const char* text = MessageOf(code);
  // A code missing from the table, such as 12167, reads "winapi error #12167".
  Error err = Error::New(text ? std::string(text) : Sprintf("winapi error #%d", code));
  known.emplace(code, err);
  return err;
}

Error ErrorFromCode(uint32_t code) {
  if (code == 0) return ErrInvalidArgument;
  if (code == ErrorIOPending) return ErrIOPending;
  return Errno(code);
}

}  // namespace kit::osutils::win
