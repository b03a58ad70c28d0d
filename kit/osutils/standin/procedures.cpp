/*
 * Carries out Windows session, token and process calls on a Unix system. Sessions are read anew
 * for each query, and a token is merely a record of a session number and a user name. To start a
 * program, a caller gets a token for a session, builds an environment block from it and passes
 * both to CreateProcessAsUser, which turns them into a SpawnSpec. Handles, blocks and result
 * buffers stay in maps until the matching close or free call. The mutex mu_ guards those maps and
 * is not held while sessions are read, /proc is scanned or a process is spawned.
 */
#include "kit/osutils/standin/procedures.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/osutils/standin/spawn.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "kit/osutils/win/cmdline.hpp"
#include "kit/osutils/win/errno.hpp"
#include "kit/osutils/win/utf16.hpp"

// POSIX leaves this declaration to the program. The stream named environ in SessionOf hides it
// there.
extern char** environ;

namespace kit::osutils::standin {
namespace {

using win::Errno;
using win::RawHandle;

struct UserProfile {
  std::string name;
  std::string home;
  std::string shell;
  bool known = false;  // in the passwd database
  // uid and gid mean something only when known is true; the default 0 would otherwise read as
  // root.
  uid_t uid = 0;
  gid_t gid = 0;
};

// A user missing from the passwd database is not an error: the profile then gets a home folder
// below dir and /bin/sh, and known stays false, which keeps SwitchesTo from choosing an account.
UserProfile LookUpUser(const std::string& dir, const std::string& name) {
  UserProfile p;
  p.name = name;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwnam_r also returns 0 when there is no such user, so found has to be checked too. The
  // strings it yields lie in buf and must be copied before this function returns.
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
    p.known = true;
    p.uid = found->pw_uid;
    p.gid = found->pw_gid;
    p.home = found->pw_dir;
    p.shell = (found->pw_shell && *found->pw_shell) ? found->pw_shell : "/bin/sh";
  } else {
    p.home = UserFolder(dir, name);
    p.shell = "/bin/sh";
  }
  return p;
}

// Whether a process started for this user switches to its account: only root
// can, and only a user of the passwd database has one.
bool SwitchesTo(const UserProfile& p) { return geteuid() == 0 && p.known && p.uid != geteuid(); }

// Set by ExtraGroupsScope and read by CreateProcessAsUser. Being thread-local, it affects only
// processes started from the thread that holds the scope.
thread_local std::vector<gid_t> extraGroups;

std::string LocalAppData(const std::string& dir, const std::string& user) {
  return (std::filesystem::path(UserFolder(dir, user)) / "AppData" / "Local").string();
}

// Creates the user's folder chain, owned by the user when we can arrange it.
Error EnsureUserFolders(const std::string& dir, const UserProfile& p) {
  std::string local = LocalAppData(dir, p.name);
  if (Error err = MkdirAll(local, 0755)) return err;
  // The folders were just made by this process, which is root when SwitchesTo holds. Without the
  // chown the user's own programs could not write there.
  if (SwitchesTo(p)) {
    std::filesystem::path user = UserFolder(dir, p.name);
    for (const auto& f : {user, user / "AppData", user / "AppData" / "Local"}) {
      if (::chown(f.c_str(), p.uid, p.gid) != 0) return PathError("chown", f.string(), errno);
    }
  }
  return {};
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  // environ itself may be null, for instance after clearenv, so the pointer is tested before it is
  // followed.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Replaces the first entry of that name or appends one, so the last call for a name decides its
// value. The "=" in the prefix keeps PATH from matching an entry such as PATH_INFO=x.
void SetVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  if (it != env.end()) {
    *it = prefix + value;
  } else {
    env.push_back(prefix + value);
  }
}

// A block is a run of null-terminated entries closed by an empty one. For "A=1", "B=2" the pointer
// moves 4 units, then 4 more, and stops at the extra null. The units are char16_t or char
// depending on unicode, so a wrong flag misreads the block.
std::vector<std::string> DecodeBlock(const void* block, bool unicode) {
  std::vector<std::string> env;
  if (unicode) {
    for (auto* p = static_cast<const char16_t*>(block); *p;) {
      std::u16string_view entry(p);
      env.push_back(win::FromUTF16(entry));
      p += entry.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p;) {
      std::string_view entry(p);
      env.emplace_back(entry);
      p += entry.size() + 1;
    }
  }
  return env;
}

// Searches the PATH of this process, not that of the user the program will run as. A name with a
// slash is taken as it is, and an empty PATH entry stands for the current folder. When nothing
// matches, the bare name is returned and the failure is left to the spawn.
std::string SearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    std::string candidate = (d.empty() ? std::string(".") : d) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return name;
}

// "S-1-22-1-<uid>", the usual identifier of a Unix user.
std::vector<uint8_t> UnixUserSid(uid_t uid) {
  // The binary form of a SID: revision 1, two sub-authorities, the authority 22 in six bytes with
  // the highest first, then the sub-authority 1 in four bytes with the lowest first.
  std::vector<uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
  // Sub-authorities are stored lowest byte first: uid 1000 is 0x3E8 and gives E8 03 00 00.
  for (int i = 0; i < 4; ++i) sid.push_back(static_cast<uint8_t>(uid >> (8 * i)));
  return sid;
}

struct ProcessEntry {
  uint32_t session;
  uint32_t pid;
  std::string image;
  uid_t uid;
};

std::string ImageName(const std::string& procDir) {
  std::error_code ec;
  // The exe link cannot be read for kernel threads or, without the right to do so, for other
  // users' processes. The name then comes from comm, which the kernel cuts to 15 characters.
  auto exe = std::filesystem::read_symlink(procDir + "/exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // Linux adds this suffix to the link once the program's file has been removed or replaced, as
    // after an upgrade; the process should still be listed under its plain name.
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
  }
  std::ifstream comm(procDir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The session a process belongs to: the one named in its environment when it
// was started in a session, else the first session of its user, else 0.
uint32_t SessionOf(const std::string& procDir, uid_t uid, const std::vector<SessionEntry>& sessions,
                   std::map<std::string, std::optional<uid_t>>& uids, const std::string& dir) {
  std::ifstream environ(procDir + "/environ", std::ios::binary);
  std::string entry;
  const std::string prefix = std::string(kSessionVariable) + "=";
  // Entries in /proc/<pid>/environ are separated by null bytes. If the file cannot be read, the
  // loop ends at once and the owner's uid decides.
  while (std::getline(environ, entry, '\0')) {
    if (entry.rfind(prefix, 0) == 0) {
      try {
        return static_cast<uint32_t>(std::stoul(entry.substr(prefix.size())));
      } catch (const std::exception&) {
        // A value that is not a number counts as no value, and the search goes on by user.
        break;
      }
    }
  }
  for (const auto& s : sessions) {
    if (s.user.empty()) continue;
    // uids remembers each name's lookup for the whole listing, including an empty result for
    // unknown users, so the passwd database is asked once per name and not once per process. If
    // alice has sessions 2 and 8 in that order, her unmarked processes all count towards 2.
    auto [it, added] = uids.try_emplace(s.user);
    if (added) {
      UserProfile p = LookUpUser(dir, s.user);
      if (p.known) it->second = p.uid;
    }
    if (it->second && *it->second == uid) return s.id;
  }
  return 0;
}

std::vector<ProcessEntry> ListProcesses(const std::string& dir, const std::vector<SessionEntry>& sessions) {
  std::vector<ProcessEntry> out;
  std::map<std::string, std::optional<uid_t>> uids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (struct dirent* d = ::readdir(proc)) {
    // Only the all-digit names in /proc are processes. The check also makes the stoul below free
    // of parse errors.
    if (!std::all_of(d->d_name, d->d_name + std::strlen(d->d_name), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string procDir = std::string("/proc/") + d->d_name;
    struct stat st;
    if (::stat(procDir.c_str(), &st) != 0) continue;  // gone meanwhile
    // The owner of the /proc folder serves as the process's user. The session is 0 until SessionOf
    // fills it in.
    ProcessEntry e{0, static_cast<uint32_t>(std::stoul(d->d_name)), ImageName(procDir), st.st_uid};
    e.session = SessionOf(procDir, st.st_uid, sessions, uids, dir);
    out.push_back(std::move(e));
  }
  ::closedir(proc);
  // readdir promises no order, so the list is sorted to give callers a steady one.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

// Only the local machine, handle 0, is served; no call here opens another server.
Error CheckServer(RawHandle server) { return server == 0 ? Error{} : Errno(win::ErrorInvalidHandle); }

}  // namespace

// Result records hold the returned pointer, so a text must not move when more are added or when
// the whole Allocation is moved into the map by Keep.
char16_t* Procedures::Allocation::Text(std::string_view s) {
  texts.push_back(win::ToUTF16(s));
  return texts.back().data();
}

// The pointer leads to the vector's heap buffer, which stays in place when the vector itself is
// moved.
void* Procedures::Allocation::Blob(std::vector<uint8_t> bytes) {
  blobs.push_back(std::move(bytes));
  return blobs.back().data();
}

// Replaces the thread's extra groups instead of adding to them, and puts the earlier ones back at
// the end. Scopes must therefore end in reverse order, on the thread that created them.
ExtraGroupsScope::ExtraGroupsScope(std::vector<gid_t> groups) : saved_(std::move(extraGroups)) {
  extraGroups = std::move(groups);
}

ExtraGroupsScope::~ExtraGroupsScope() { extraGroups = std::move(saved_); }

Procedures::Procedures(std::string dir, SessionSource source) : dir_(std::move(dir)), source_(std::move(source)) {}
Procedures::~Procedures() = default;

Result<std::vector<SessionEntry>> Procedures::Sessions(bool withEnvironment) const {
  return ReadSessions(dir_, source_, withEnvironment);
}

// Returns a copy of the first session with this number. A failure to read the sessions is passed
// on as it is, so callers can tell it from ErrorSessionNotFound.
Result<SessionEntry> Procedures::FindSession(uint32_t id, bool withEnvironment) const {
  auto sessions = Sessions(withEnvironment);
  if (sessions.err) return sessions.err;
  for (auto& s : sessions.value) {
    if (s.id == id) return s;
  }
  return Errno(win::ErrorSessionNotFound);
}

// The caller must hold mu_. Numbers go up by 4, so a handle just closed is not given to the next
// object and a stale one fails in Find.
RawHandle Procedures::Add(Object object) {
  RawHandle h = next_;
  next_ += 4;
  objects_.emplace(h, std::move(object));
  return h;
}

// The caller must hold mu_. The result is a copy, so it stays usable after the lock is released
// even if another thread closes the handle. A handle of another kind fails like an unknown one.
Result<Procedures::Object> Procedures::Find(RawHandle handle, Object::Kind kind) const {
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second.kind != kind) return Errno(win::ErrorInvalidHandle);
  return it->second;
}

void* Procedures::Keep(Allocation allocation) {
  // The key is read before the move empties allocation. It is also the pointer the caller gets,
  // which is how the free calls find the entry again. The caller must hold mu_.
  void* key = allocation.records.get();
  allocations_.emplace(key, std::move(allocation));
  return key;
}

Error Procedures::CloseHandle(RawHandle handle) {
  std::lock_guard lock(mu_);
  // Only the record goes: closing a process handle neither stops the process nor waits for it.
  // Closing the same handle twice fails the second time.
  return objects_.erase(handle) == 1 ? Error{} : Errno(win::ErrorInvalidHandle);
}

// Copies the token's record under a new handle with the requested type; the two handles are closed
// separately. The access mask, the security attributes and the impersonation level have no effect.
Error Procedures::DuplicateTokenEx(RawHandle existing, uint32_t, const win::SecurityAttributes*,
                                   win::SecurityImpersonationLevel, win::TokenType type, RawHandle* newToken) {
  if (type != win::TokenPrimary && type != win::TokenImpersonation) return Errno(win::ErrorInvalidParameter);
  std::lock_guard lock(mu_);
  auto token = Find(existing, Object::Token);
  if (token.err) return token.err;
  token.value.tokenType = type;
  *newToken = Add(token.value);
  return {};
}

Error Procedures::CreateEnvironmentBlock(void** block, RawHandle tokenHandle, bool inherit) {
  Result<Object> token;
  {
    // The lock covers only the lookup. The steps below read logind and the process table, which
    // can take long, and work on the copy in token.
    std::lock_guard lock(mu_);
    token = Find(tokenHandle, Object::Token);
  }
  if (token.err) return token.err;
  UserProfile user = LookUpUser(dir_, token.value.user);
  if (Error err = EnsureUserFolders(dir_, user)) return err;
  // A session that has gone meanwhile leaves its programs without a desktop,
  // as on Windows, where they would not start at all.
  auto session = FindSession(token.value.session, true);

  // The block is built in layers, each overriding the one before: this process's environment if
  // inherited, the session's desktop, the machine's variables, then the user's own values. The
  // order matters, since an inherited HOME or USER must not win over the token's user.
  std::vector<std::string> env = inherit ? CurrentEnvironment() : std::vector<std::string>{};
  if (!session.err) {
    for (const auto& [name, value] : session.value.environment) SetVar(env, name, value);
  }
  // These are taken from this process even when inherit is false.
  for (const char* name : kMachineVariables) {
    if (const char* value = std::getenv(name)) SetVar(env, name, value);
  }
  const bool root = user.known && user.uid == 0;
  SetVar(env, "HOME", user.home);
  SetVar(env, "LOCALAPPDATA", LocalAppData(dir_, user.name));
  SetVar(env, "LOGNAME", user.name);
  SetVar(env, kDirVariable, dir_);  // the machine state is the same for every user
  SetVar(env, kSessionVariable, std::to_string(token.value.session));
  SetVar(env, "PATH",
         root ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : "/usr/local/bin:/usr/bin:/bin");
  SetVar(env, "SHELL", user.shell);
  SetVar(env, "USER", user.name);
  std::sort(env.begin(), env.end());

  // Every entry gets its own null and the block one more: "A=1" and "B=2" take 4 + 4 + 1 = 9
  // units. DecodeBlock relies on that last null to stop.
  std::u16string text;
  for (const auto& e : env) {
    text += win::ToUTF16(e);
    text += u'\0';
  }
  text += u'\0';
  auto storage = std::make_unique<char16_t[]>(text.size());
  std::copy(text.begin(), text.end(), storage.get());
  std::lock_guard lock(mu_);
  *block = storage.get();
  // The key is taken before emplace moves storage into the map, so it is the real pointer.
  // CreateProcessAsUser accepts only pointers found here.
  blocks_.emplace(storage.get(), std::move(storage));
  return {};
}

Error Procedures::DestroyEnvironmentBlock(void* block) {
  std::lock_guard lock(mu_);
  // A block that was already destroyed, or that did not come from CreateEnvironmentBlock, is
  // refused and nothing is freed.
  return blocks_.erase(block) == 1 ? Error{} : Errno(win::ErrorInvalidParameter);
}

// Checks the token, block and startup data, translates the flags into a SpawnSpec, spawns, and
// then registers two handles that the caller must close. info is written only on success.
Error Procedures::CreateProcessAsUser(RawHandle tokenHandle, const char16_t* applicationName, char16_t* commandLine,
                                      const win::SecurityAttributes*, const win::SecurityAttributes*,
                                      bool inheritHandles, win::CreationFlags flags, void* environment,
                                      const char16_t* currentDirectory, win::StartupInfoW* startup,
                                      win::ProcessInformationW* info) {
  Result<Object> token;
  {
    std::lock_guard lock(mu_);
    token = Find(tokenHandle, Object::Token);
    if (!token.err && token.value.tokenType != win::TokenPrimary) token.err = Errno(win::ErrorBadTokenType);
    // A non-null environment must be a block that is still registered. DecodeBlock reads it after
    // the lock is gone, so the caller must not destroy it before this call returns.
    if (!token.err && environment && !blocks_.contains(environment)) token.err = Errno(win::ErrorInvalidParameter);
  }
  if (token.err) return token.err;
  if (!startup || startup->Cb != sizeof(win::StartupInfoW) || (startup->Flags & win::StartfUseStdHandles) ||
      (!applicationName && !commandLine) || !info) {
    return Errno(win::ErrorInvalidParameter);
  }

  SpawnSpec spec;
  std::string app = win::UTF16PtrToString(applicationName);
  // With a command line, its first word is argv[0] even if applicationName names another program
  // to run. Without one, the application name is the only argument.
  spec.argv = commandLine ? win::SplitCommandLine(win::UTF16PtrToString(commandLine)) : std::vector<std::string>{app};
  spec.path = applicationName ? app : SearchPath(spec.argv[0]);
  // Blocks made by CreateEnvironmentBlock are UTF-16, so they need CreateUnicodeEnvironment in
  // flags. With no block the program gets this process's own environment.
  spec.env = environment ? DecodeBlock(environment, flags & win::CreateUnicodeEnvironment) : CurrentEnvironment();
  spec.dir = win::UTF16PtrToString(currentDirectory);
  spec.inheritFds = inheritHandles;
  spec.newSession = flags & (win::CreateNewConsole | win::DetachedProcess);
  spec.newProcessGroup = flags & win::CreateNewProcessGroup;
  // There is no console window to open, so output goes to a file per session: session 2 writes to
  // consoles/session-2.log below dir_. If both flags are set, this choice of output wins over
  // DetachedProcess.
  if (flags & win::CreateNewConsole) {
    std::string consoles = (std::filesystem::path(dir_) / "consoles").string();
    if (Error err = MkdirAll(consoles)) return err;
    spec.stdio = SpawnSpec::Stdio::File;
    spec.stdioFile = Sprintf("%s/session-%d.log", consoles, token.value.session);
  } else if (flags & win::DetachedProcess) {
    spec.stdio = SpawnSpec::Stdio::Null;
  }

  UserProfile user = LookUpUser(dir_, token.value.user);
  if (SwitchesTo(user)) {
    // The user's groups as a login gives them (initgroups), worked out here:
    // after fork only async-signal-safe calls may run.
    Credentials c{user.uid, user.gid, {}};
    int n = 64;
    c.groups.resize(n);
    // When the array is too small, getgrouplist returns -1 and sets n to the size needed: for a
    // user in 70 groups n goes from 64 to 70 and the second call fits. The last resize drops
    // unused places.
    if (getgrouplist(user.name.c_str(), user.gid, c.groups.data(), &n) < 0) {
      c.groups.resize(n);
      getgrouplist(user.name.c_str(), user.gid, c.groups.data(), &n);
    }
    c.groups.resize(n);
    // The thread's extra groups join only here, so they have no effect when the process keeps the
    // current account.
    for (gid_t g : extraGroups) {
      if (std::find(c.groups.begin(), c.groups.end(), g) == c.groups.end()) c.groups.push_back(g);
    }
    spec.credentials = std::move(c);
  }

  auto pid = SpawnDetached(spec);
  if (pid.err) return pid.err;
  std::lock_guard lock(mu_);
  // The type and the pid are the same in both records; only kind differs. The pid also serves as
  // the thread ID, since on Linux a process's first thread has the process's number.
  Object process{Object::Process, token.value.session, token.value.user, win::TokenPrimary, pid.value};
  Object thread = process;
  thread.kind = Object::Thread;
  info->Process = Add(process);
  info->Thread = Add(thread);
  info->ProcessID = info->ThreadID = static_cast<uint32_t>(pid.value);
  return {};
}

Error Procedures::WTSEnumerateSessionsW(RawHandle server, uint32_t reserved, uint32_t version,
                                        win::WTSSessionInfoW** out, uint32_t* count) {
  if (Error err = CheckServer(server)) return err;
  // The Windows call defines reserved as 0 and version as 1; other values are refused.
  if (reserved != 0 || version != 1) return Errno(win::ErrorInvalidParameter);
  auto sessions = Sessions();
  if (sessions.err) return sessions.err;
  Allocation a;
  // The records and the texts they point to live in the same Allocation, so a single free releases
  // them together.
  auto* records = a.Records<win::WTSSessionInfoW>(sessions.value.size());
  for (size_t i = 0; i < sessions.value.size(); ++i) {
    const auto& s = sessions.value[i];
    records[i] = {s.id, a.Text(s.name), s.state};
  }
  a.count = static_cast<uint32_t>(sessions.value.size());
  std::lock_guard lock(mu_);
  *count = a.count;
  *out = static_cast<win::WTSSessionInfoW*>(Keep(std::move(a)));
  return {};
}

Error Procedures::WTSEnumerateSessionsExW(RawHandle server, win::WTSSessionInfo1W** out, uint32_t* count) {
  if (Error err = CheckServer(server)) return err;
  auto sessions = Sessions();
  if (sessions.err) return sessions.err;
  Allocation a;
  // Marks the buffer for WTSFreeMemoryExW, which wants this class and the same count back;
  // WTSFreeMemory leaves it alone.
  a.typeClass = win::WTSTypeSessionInfoLevel1;
  auto* records = a.Records<win::WTSSessionInfo1W>(sessions.value.size());
  for (size_t i = 0; i < sessions.value.size(); ++i) {
    const auto& s = sessions.value[i];
    records[i] = {s.execEnvId,    s.state,          s.id,          a.Text(s.name), a.Text(s.host),
                  a.Text(s.user), a.Text(s.domain), a.Text(s.farm)};
  }
  a.count = static_cast<uint32_t>(sessions.value.size());
  std::lock_guard lock(mu_);
  *count = a.count;
  *out = static_cast<win::WTSSessionInfo1W*>(Keep(std::move(a)));
  return {};
}

Error Procedures::WTSEnumerateProcessesExW(RawHandle server, uint32_t sessionID, win::WTSProcessInfoW** out,
                                           uint32_t* count) {
  if (Error err = CheckServer(server)) return err;
  auto sessions = Sessions();
  if (sessions.err) return sessions.err;
  // Session 0 is accepted even when no such session is listed, because SessionOf gives 0 to
  // processes that belong to none.
  if (sessionID != win::AnySession && sessionID != 0 &&
      std::none_of(sessions.value.begin(), sessions.value.end(), [&](const auto& s) { return s.id == sessionID; })) {
    return Errno(win::ErrorSessionNotFound);
  }
  std::vector<ProcessEntry> procs = ListProcesses(dir_, sessions.value);
  // AnySession keeps every process; otherwise only those of the requested session stay.
  std::erase_if(procs, [&](const ProcessEntry& p) { return sessionID != win::AnySession && p.session != sessionID; });
  Allocation a;
  a.typeClass = win::WTSTypeProcessInfoLevel0;
  auto* records = a.Records<win::WTSProcessInfoW>(procs.size());
  for (size_t i = 0; i < procs.size(); ++i) {
    records[i] = {procs[i].session, procs[i].pid, a.Text(procs[i].image), a.Blob(UnixUserSid(procs[i].uid))};
  }
  a.count = static_cast<uint32_t>(procs.size());
  std::lock_guard lock(mu_);
  *count = a.count;
  *out = static_cast<win::WTSProcessInfoW*>(Keep(std::move(a)));
  return {};
}

void Procedures::WTSFreeMemory(void* memory) {
  std::lock_guard lock(mu_);
  auto it = allocations_.find(memory);
  // Only buffers with a negative typeClass are freed here. Unknown pointers and buffers of the Ex
  // calls are ignored without an error, as the call has no result.
  if (it != allocations_.end() && it->second.typeClass < 0) allocations_.erase(it);
}

Error Procedures::WTSFreeMemoryExW(uint32_t typeClass, void* memory, uint32_t count) {
  std::lock_guard lock(mu_);
  auto it = allocations_.find(memory);
  // Class and count must both match what was handed out. On a mismatch the buffer stays allocated,
  // and the caller can try again with the right values.
  if (it == allocations_.end() || it->second.typeClass != static_cast<int>(typeClass) || it->second.count != count) {
    return Errno(win::ErrorInvalidParameter);
  }
  allocations_.erase(it);
  return {};
}

Error Procedures::WTSQuerySessionInformationW(RawHandle server, uint32_t sessionID, uint32_t infoClass, void** buffer,
                                              uint32_t* bytes) {
  if (Error err = CheckServer(server)) return err;
  auto session = FindSession(sessionID);
  if (session.err) return session.err;
  std::vector<uint8_t> data;
  switch (infoClass) {
    case win::WTSClientNameClass: {
      std::u16string name = win::ToUTF16(session.value.clientName);
      name += u'\0';
      data.resize(name.size() * sizeof(char16_t));
      std::memcpy(data.data(), name.data(), data.size());
      break;
    }
    case win::WTSClientAddressClass: {
      win::WTSClientAddress address{};
      const std::string& text = session.value.clientAddress;
      if (inet_pton(AF_INET, text.c_str(), &address.Address[2]) == 1) {
        address.AddressFamily = win::AddressFamilyInet;
      } else if (inet_pton(AF_INET6, text.c_str(), &address.Address[0]) == 1) {
        address.AddressFamily = win::AddressFamilyInet6;
      }
      data.resize(sizeof address);
      std::memcpy(data.data(), &address, sizeof address);
      break;
    }
    case win::WTSIsRemoteSessionClass:
      // A session counts as remote when it has a client address. The answer is a four-byte value
      // with the lowest byte first.
      data = {static_cast<uint8_t>(!session.value.clientAddress.empty()), 0, 0, 0};
      break;
    default:
      return Errno(win::ErrorInvalidParameter);
  }
  // typeClass keeps its default here, unlike in the Ex calls.
  Allocation a;
  auto* records = a.Records<uint8_t>(data.size());
  std::memcpy(records, data.data(), data.size());
  std::lock_guard lock(mu_);
  *bytes = static_cast<uint32_t>(data.size());
  *buffer = Keep(std::move(a));
  return {};
}

Error Procedures::WTSQueryUserToken(uint32_t sessionID, RawHandle* token) {
  auto session = FindSession(sessionID);
  if (session.err) return session.err;
  // A greeter's session exists but has no user, which gives ErrorNoToken and not
  // ErrorSessionNotFound. The token stores only the user's name; the account is looked up when the
  // token is used.
  if (session.value.user.empty()) return Errno(win::ErrorNoToken);
  std::lock_guard lock(mu_);
  *token = Add(Object{Object::Token, sessionID, session.value.user, win::TokenPrimary, 0});
  return {};
}

Error Procedures::ImpersonateLoggedOnUser(RawHandle tokenHandle) {
  std::lock_guard lock(mu_);
  auto token = Find(tokenHandle, Object::Token);
  if (token.err) return token.err;
  // Only the name is noted, for the calling thread; the process's real credentials do not change.
  // A second call replaces the first, so there is no nesting to undo.
  impersonating_[std::this_thread::get_id()] = token.value.user;
  return {};
}

Error Procedures::RevertToSelf() {
  std::lock_guard lock(mu_);
  // Succeeds even when the thread was not impersonating anyone.
  impersonating_.erase(std::this_thread::get_id());
  return {};
}

size_t Procedures::OpenHandles() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

size_t Procedures::OpenBlocks() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

size_t Procedures::OpenAllocations() const {
  std::lock_guard lock(mu_);
  return allocations_.size();
}

std::string Procedures::ImpersonatedUser() const {
  std::lock_guard lock(mu_);
  auto it = impersonating_.find(std::this_thread::get_id());
  // The empty string means that the calling thread impersonates nobody.
  return it == impersonating_.end() ? "" : it->second;
}

std::shared_ptr<Procedures> DefaultProcedures() {
  // Created on the first call and then shared, so handles stay valid between callers. Dir() is
  // evaluated only that once.
  static const std::shared_ptr<Procedures> procs = std::make_shared<Procedures>(Dir(), SessionSource{.logind = true});
  return procs;
}

}  // namespace kit::osutils::standin
