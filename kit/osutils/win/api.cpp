/*
 * Wraps three injected sets of Windows procedures so that callers see UTF-8 strings, vectors,
 * owning handles and wrapped errors instead of raw buffers. The query methods share one path: call
 * the procedure, return early with a wrapped error if it fails, copy what is needed, then free the
 * Windows buffer, so results hold no pointers into it. Token work is layered:
 * ImpersonateSessionUser uses UserTokenFromSessionID, which uses DuplicateTokenEx. Handles and
 * environment blocks carry a closer that shares ownership of the WindowsAPI object, so they may
 * outlive the API that made them.
 */
#include "kit/osutils/win/api.hpp"

#include <cstring>
#include <optional>

#include "kit/base/format.hpp"
#include "kit/osutils/win/utf16.hpp"

namespace kit::osutils::win {
namespace {

// A zero-terminated UTF-16 copy of s, or nullopt (passed as null) when s is empty.
struct OptionalText {
  std::optional<std::u16string> text;
  Error err;
  // The pointer leads into this object's own string, so the object must stay alive and unmoved
  // until the Windows call has returned.
  const char16_t* Ptr() const { return text ? text->c_str() : nullptr; }
  // For parameters declared writable, such as the command line, which CreateProcessAsUserW may
  // modify in place; such writes land in this private copy and leave the caller's text alone.
  char16_t* MutablePtr() { return text ? text->data() : nullptr; }
};

// A failed conversion also leaves text empty, so Ptr() would give null as if no text was meant.
// Callers must therefore check err first. Text with an embedded zero, such as "a\0b", fails here
// instead of being cut to "a".
OptionalText Convert(std::string_view s) {
  auto r = UTF16FromString(s);
  if (r.err) return {std::nullopt, r.err};
  return {std::move(r.value), {}};
}

OptionalText ConvertUnlessEmpty(std::string_view s) { return s.empty() ? OptionalText{} : Convert(s); }
// Decides by presence, not length: a given but empty text is still converted, while an absent one
// becomes null.
OptionalText ConvertIfGiven(const std::optional<std::string>& s) { return s ? Convert(*s) : OptionalText{}; }

}  // namespace

// The pointers must not be null, as the methods dereference them without a check.
API::API(std::shared_ptr<WindowsAPI> windows, std::shared_ptr<WTSAPI> wts, std::shared_ptr<AdvApi32API> advapi32)
    : windows_(std::move(windows)), wts_(std::move(wts)), advapi32_(std::move(advapi32)) {}

// The lambda copies the shared_ptr instead of capturing this, so closing still works after the API
// object is gone.
Handle API::OwnHandle(RawHandle raw) const {
  return Handle(raw, [w = windows_](RawHandle h) { return w->CloseHandle(h); });
}

Token API::OwnToken(RawHandle raw) const {
  return Token(raw, [w = windows_](RawHandle h) { return w->CloseHandle(h); });
}

Result<std::vector<SessionInfo>> API::EnumerateSessions(const Handle& server) const {
  WTSSessionInfoW* list = nullptr;
  uint32_t count = 0;
  // The procedure demands 0 for its reserved argument and 1 for the version. On failure there is
  // no list to free.
  if (Error err = wts_->WTSEnumerateSessionsW(server.Raw(), 0, 1, &list, &count)) {
    return Errorf("retrieve list of sessions: %w", err);
  }
  std::vector<SessionInfo> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SessionInfo s;
    s.SessionID = list[i].SessionID;
    s.SessionName = UTF16PtrToString(list[i].WinStationName);
    s.State = list[i].State;
    out.push_back(std::move(s));
  }
  // The names lie in the same allocation as the list, so this must come after the loop has copied
  // them.
  wts_->WTSFreeMemory(list);
  return out;
}

Result<std::vector<SessionInfo>> API::EnumerateSessionsEx(const Handle& server) const {
  WTSSessionInfo1W* list = nullptr;
  uint32_t count = 0;
  // This list is released with WTSFreeMemoryExW, which needs the record type and the count as well
  // as the pointer, so count must stay unchanged until then.
  if (Error err = wts_->WTSEnumerateSessionsExW(server.Raw(), &list, &count)) {
    return Errorf("retrieve list of sessions: %w", err);
  }
  std::vector<SessionInfo> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const WTSSessionInfo1W& e = list[i];
    // Filled by position, so the order must follow the fields of SessionInfo, where State comes
    // last although the raw record has it second. Names that are null become empty strings.
    out.push_back(SessionInfo{e.ExecEnvID, e.SessionID, UTF16PtrToString(e.SessionName), UTF16PtrToString(e.HostName),
                              UTF16PtrToString(e.UserName), UTF16PtrToString(e.DomainName),
                              UTF16PtrToString(e.FarmName), e.State});
  }
  (void)wts_->WTSFreeMemoryExW(WTSTypeSessionInfoLevel1, list, count);
  return out;
}

Result<std::vector<WTSProcessInfo>> API::EnumerateSessionProcesses(const Handle& server, uint32_t sessionID) const {
  WTSProcessInfoW* list = nullptr;
  uint32_t count = 0;
  if (Error err = wts_->WTSEnumerateProcessesExW(server.Raw(), sessionID, &list, &count)) {
    return Errorf("enumerate processes: %w", err);
  }
  std::vector<WTSProcessInfo> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const WTSProcessInfoW& e = list[i];
    // UserSid points into the list, so its bytes are copied before the list is freed.
    out.push_back(WTSProcessInfo{e.SessionID, e.ProcessID, UTF16PtrToString(e.ProcessName), CopySid(e.UserSid)});
  }
  (void)wts_->WTSFreeMemoryExW(WTSTypeProcessInfoLevel0, list, count);
  return out;
}

Result<std::string> API::QuerySessionClientName(const Handle& server, uint32_t sessionID) const {
  void* buffer = nullptr;
  uint32_t bytes = 0;
  if (Error err = wts_->WTSQuerySessionInformationW(server.Raw(), sessionID, WTSClientNameClass, &buffer, &bytes)) {
    return Errorf("retrieve clientname of session %d: %w", sessionID, err);
  }
  // The size is in bytes but the limit is in UTF-16 units: "LAPTOP-7" with its terminator is 18
  // bytes, giving a limit of 9, and the text still ends at the terminator.
  std::string name = UTF16PtrToString(static_cast<const char16_t*>(buffer), bytes / sizeof(char16_t));
  wts_->WTSFreeMemory(buffer);
  return name;
}

Result<IP16> API::ClientAddress(const Handle& server, uint32_t sessionID) const {
  void* buffer = nullptr;
  uint32_t bytes = 0;
  if (Error err = wts_->WTSQuerySessionInformationW(server.Raw(), sessionID, WTSClientAddressClass, &buffer, &bytes)) {
    return Errorf("retrieve client address of session %d: %w", sessionID, err);
  }
  WTSClientAddress address;
  // With a local copy the buffer can be freed once, before the switch, whichever branch returns.
  std::memcpy(&address, buffer, sizeof address);
  wts_->WTSFreeMemory(buffer);

  IP16 ip{};
  switch (address.AddressFamily) {
    case AddressFamilyInet:
      ip[10] = ip[11] = 0xFF;
      std::memcpy(&ip[12], &address.Address[2], 4);
      return ip;
    case AddressFamilyInet6:
      std::memcpy(ip.data(), address.Address, 16);
      return ip;
    default:
      return Errorf("unknown address family: %v", address.AddressFamily);
  }
}

Result<bool> API::IsRemoteSession(const Handle& server, uint32_t sessionID) const {
  void* buffer = nullptr;
  uint32_t bytes = 0;
  if (Error err =
          wts_->WTSQuerySessionInformationW(server.Raw(), sessionID, WTSIsRemoteSessionClass, &buffer, &bytes)) {
    return Errorf("check if session %d is a remote session: %w", sessionID, err);
  }
  // The flag is one byte, read before the buffer is freed.
  bool remote = *static_cast<const uint8_t*>(buffer) != 0;
  wts_->WTSFreeMemory(buffer);
  return remote;
}

Result<Token> API::UserTokenFromSessionID(uint32_t sessionID) const {
  RawHandle raw = InvalidHandleValue;
  if (Error err = wts_->WTSQueryUserToken(sessionID, &raw)) {
    return {Token::Invalid(), Errorf("query user token for session ID %d: %w", sessionID, err)};
  }
  Token userToken = OwnToken(raw);
  // Access 0 asks for the same rights as the source token has.
  auto primary = DuplicateTokenEx(userToken, 0, nullptr, SecurityImpersonation, TokenPrimary);
  // Closed before either error is looked at, so the queried token is released whether or not the
  // duplication worked. A duplication error takes precedence over a close error.
  Error closeErr = userToken.Close();
  if (primary.err) {
    return {Token::Invalid(),
            Errorf("create duplicated primary access token for session ID %d: %w", sessionID, primary.err)};
  }
  if (closeErr) {
    // The caller gets no token with an error, so it cannot close this one.
    (void)primary.value.Close();
    return {Token::Invalid(), Errorf("close user token associated with session ID %d: %w", sessionID, closeErr)};
  }
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(primary.value);
}

Result<Token> API::DuplicateTokenEx(const Token& token, uint32_t desiredAccess, const SecurityAttributes* attributes,
                                    SecurityImpersonationLevel level, TokenType type) const {
  RawHandle raw = InvalidHandleValue;
  if (Error err = windows_->DuplicateTokenEx(token.Handle(), desiredAccess, attributes, level, type, &raw)) {
    return {Token::Invalid(), Errorf("duplicate token: %w", err)};
  }
  return OwnToken(raw);
}

Error API::ImpersonateSessionUser(uint32_t sessionID) const {
  auto token = UserTokenFromSessionID(sessionID);
  if (token.err) return Errorf("get user token for session: %w", token.err);
  // The thread keeps impersonating without the handle, so the token is closed right after the call
  // on both outcomes. A close error is dropped, since reporting it would suggest that
  // impersonation had not started.
  Error err = advapi32_->ImpersonateLoggedOnUser(token.value.Handle());
  (void)token.value.Close();
  if (err) return Errorf("impersonate user: %w", err);
  return {};
}

Error API::RevertToSelf() const { return advapi32_->RevertToSelf(); }

Result<EnvironmentBlock> API::CreateEnvironmentBlock(const Token& token, bool inherit) const {
  void* block = nullptr;
  if (Error err = windows_->CreateEnvironmentBlock(&block, token.Handle(), inherit)) {
    return Errorf("create environment block: %w", err);
  }
  // The block has its own release procedure and must not go through CloseHandle.
  return EnvironmentBlock(block, [w = windows_](void* b) { return w->DestroyEnvironmentBlock(b); });
}

Result<ProcessInformation> API::CreateProcessAsUser(const Token& token, std::string_view applicationName,
                                                    std::string_view commandLine,
                                                    const SecurityAttributes* processAttributes,
                                                    const SecurityAttributes* threadAttributes, bool inheritHandles,
                                                    CreationFlags creationFlags, const EnvironmentBlock& environment,
                                                    std::string_view currentDirectory,
                                                    const StartupInfo& startup) const {
  // All five texts are converted before Windows is called, so a bad one returns an error with no
  // process started. These locals must live until the call below, which gets pointers into them.
  OptionalText app = ConvertUnlessEmpty(applicationName);
  if (app.err) return Errorf("convert application name '%s' to UTF-16: %w", applicationName, app.err);
  OptionalText cmd = ConvertUnlessEmpty(commandLine);
  if (cmd.err) return Errorf("convert command-line '%s' to UTF-16: %w", commandLine, cmd.err);
  OptionalText dir = ConvertUnlessEmpty(currentDirectory);
  if (dir.err)
    return Errorf("convert current directory '%s' for user process to UTF-16: %w", currentDirectory, dir.err);

  OptionalText desktop = ConvertIfGiven(startup.Desktop);
  if (desktop.err) return Errorf("convert desktop name %s to UTF-16: %w", *startup.Desktop, desktop.err);
  OptionalText title = ConvertIfGiven(startup.Title);
  if (title.err) return Errorf("convert title %s to UTF-16: %w", *startup.Title, title.err);

  StartupInfoW si{};
  // Windows reads this size to recognise the structure's layout.
  si.Cb = sizeof si;
  si.Desktop = desktop.MutablePtr();
  si.Title = title.MutablePtr();
  si.X = startup.X;
  si.Y = startup.Y;
  si.XSize = startup.XSize;
  si.YSize = startup.YSize;
  si.XCountChars = startup.XCountChars;
  si.YCountChars = startup.YCountChars;
  si.FillAttribute = startup.FillAttribute;
  si.Flags = startup.Flags;
  si.ShowWindow = startup.ShowWindow;
  si.StdInput = startup.StdInput;
  si.StdOutput = startup.StdOutput;
  si.StdError = startup.StdErr;

  ProcessInformationW pi{};
  // creationFlags goes through unchanged. A block from CreateEnvironmentBlock is UTF-16, so the
  // caller has to include CREATE_UNICODE_ENVIRONMENT when passing one.
  if (Error err = windows_->CreateProcessAsUser(token.Handle(), app.Ptr(), cmd.MutablePtr(), processAttributes,
                                                threadAttributes, inheritHandles, creationFlags, environment.Pointer(),
                                                dir.Ptr(), &si, &pi)) {
    return Errorf("create process as user: %w", err);
  }
  // Windows opens two handles here, and both get an owner even if the caller wants just the
  // process.
  return ProcessInformation{OwnHandle(pi.Process), OwnHandle(pi.Thread), pi.ProcessID, pi.ThreadID};
}

Sid CopySid(const void* sid) {
  if (sid == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(sid);
  // A SID is an 8-byte header plus 4 bytes per sub-authority, with their number in byte 1: a count
  // of 2 gives 8 + 4 * 2 = 16 bytes. The count is taken as it is, so sid must point to a
  // well-formed SID.
  size_t length = 8 + 4 * size_t(p[1]);
  return Sid{std::vector<uint8_t>(p, p + length)};
}

}  // namespace kit::osutils::win
