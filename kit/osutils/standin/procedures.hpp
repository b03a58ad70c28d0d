// The Linux stand-in for the Windows session, token, environment-block and
// process procedures, over the state folder described in standin.hpp.
//
// Handles, tokens, environment blocks and WTS memory live in tables of this
// object, so closing an unknown or already closed one fails as on Windows.
// A session's token stands for its user: a user of the passwd database runs
// as that account when this process is root (without root, processes run as
// this process's user); a user that the machine lacks is simulated, with a
// home folder under users/<user> and this process's account.
//
// The sessions are those of ReadSessions with the source given. A session's
// environment block holds its user's own variables, the session's desktop
// environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, ...) and
// the few machine-wide settings of this process that a program of the user
// must share with it (kMachineVariables), such as the print scheduler.
//
// CreateProcessAsUser forks, starts a new session (setsid) for a new console
// or a detached process, switches user as above, takes the given environment
// block as the whole environment and execs; the program is re-parented away
// (see SpawnDetached), so the caller does not wait and keeps no zombie. The
// process and thread handles only identify the program's pid.
// ImpersonateLoggedOnUser only records the user for the calling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "kit/osutils/win/procs.hpp"

namespace kit::osutils::standin {

// Supplementary groups that a process started as another user on this thread
// gets beside its user's own, while the scope lives. StartProcessInSession
// hands its extras to CreateProcessAsUser this way; on Windows they would be
// groups of the token.
class ExtraGroupsScope {
 public:
  explicit ExtraGroupsScope(std::vector<gid_t> groups);
  ~ExtraGroupsScope();
  ExtraGroupsScope(const ExtraGroupsScope&) = delete;
  ExtraGroupsScope& operator=(const ExtraGroupsScope&) = delete;

 private:
  std::vector<gid_t> saved_;
};

// This process's variables that programs started in a session keep: settings
// of the machine, not of a user.
inline constexpr const char* kMachineVariables[] = {"CUPS_SERVER", "CUPS_ENCRYPTION", "CUPS_SERVERROOT", "CUPS_DATADIR",
                                                    "TZ"};

class Procedures final : public win::WindowsAPI, public win::WTSAPI, public win::AdvApi32API {
 public:
  explicit Procedures(std::string dir, SessionSource source = {});
  ~Procedures() override;
  const std::string& Dir() const { return dir_; }

  // WindowsAPI
  Error CloseHandle(win::RawHandle handle) override;
  Error CreateEnvironmentBlock(void** block, win::RawHandle token, bool inherit) override;
  Error CreateProcessAsUser(win::RawHandle token, const char16_t* applicationName, char16_t* commandLine,
                            const win::SecurityAttributes* processAttributes,
                            const win::SecurityAttributes* threadAttributes, bool inheritHandles,
                            win::CreationFlags creationFlags, void* environment, const char16_t* currentDirectory,
                            win::StartupInfoW* startupInfo, win::ProcessInformationW* processInformation) override;
  Error DestroyEnvironmentBlock(void* block) override;
  Error DuplicateTokenEx(win::RawHandle existing, uint32_t desiredAccess, const win::SecurityAttributes* attributes,
                         win::SecurityImpersonationLevel level, win::TokenType type, win::RawHandle* newToken) override;

  // WTSAPI
  Error WTSEnumerateProcessesExW(win::RawHandle server, uint32_t sessionID, win::WTSProcessInfoW** processes,
                                 uint32_t* count) override;
  Error WTSEnumerateSessionsExW(win::RawHandle server, win::WTSSessionInfo1W** sessions, uint32_t* count) override;
  Error WTSEnumerateSessionsW(win::RawHandle server, uint32_t reserved, uint32_t version,
                              win::WTSSessionInfoW** sessions, uint32_t* count) override;
  void WTSFreeMemory(void* memory) override;
  Error WTSFreeMemoryExW(uint32_t typeClass, void* memory, uint32_t count) override;
  Error WTSQuerySessionInformationW(win::RawHandle server, uint32_t sessionID, uint32_t infoClass, void** buffer,
                                    uint32_t* bytes) override;
  Error WTSQueryUserToken(uint32_t sessionID, win::RawHandle* token) override;

  // AdvApi32API
  Error ImpersonateLoggedOnUser(win::RawHandle token) override;
  Error RevertToSelf() override;

  // What is still held, for tests: open handles, blocks and WTS memory.
  size_t OpenHandles() const;
  size_t OpenBlocks() const;
  size_t OpenAllocations() const;
  // The user the calling thread impersonates; "" when none.
  std::string ImpersonatedUser() const;

  // One entry of the handle table.
  struct Object {
    enum Kind { Token, Process, Thread } kind = Token;
    uint32_t session = 0;
    std::string user;
    win::TokenType tokenType = win::TokenPrimary;
    pid_t pid = 0;
  };
  // One block of WTS memory: records and the texts and blobs they point at.
  struct Allocation {
    int typeClass = -1;  // -1: released with WTSFreeMemory
    uint32_t count = 0;
    std::shared_ptr<void> records;
    std::list<std::u16string> texts;
    std::list<std::vector<uint8_t>> blobs;
    char16_t* Text(std::string_view s);
    void* Blob(std::vector<uint8_t> bytes);
    template <class T>
    T* Records(size_t n) {
      T* p = new T[n ? n : 1]();
      records = std::shared_ptr<void>(p, [](void* q) { delete[] static_cast<T*>(q); });
      return p;
    }
  };

 private:
  win::RawHandle Add(Object object);
  Result<Object> Find(win::RawHandle handle, Object::Kind kind) const;
  void* Keep(Allocation allocation);

  Result<std::vector<SessionEntry>> Sessions(bool withEnvironment = false) const;
  Result<SessionEntry> FindSession(uint32_t id, bool withEnvironment = false) const;

  const std::string dir_;
  const SessionSource source_;
  mutable std::mutex mu_;
  win::RawHandle next_ = 0x100;
  std::map<win::RawHandle, Object> objects_;
  std::map<void*, std::unique_ptr<char16_t[]>> blocks_;
  std::map<void*, Allocation> allocations_;
  std::map<std::thread::id, std::string> impersonating_;
};

// The process-wide procedures on Dir() with logind's sessions on the system
// bus, made at first use.
std::shared_ptr<Procedures> DefaultProcedures();

}  // namespace kit::osutils::standin
