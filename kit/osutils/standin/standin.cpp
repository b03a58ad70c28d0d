#include "kit/osutils/standin/standin.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/ioutils/ioutils.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/standin/logind.hpp"

namespace kit::osutils::standin {
namespace {

std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc the working folder stands in for the executable's.
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

std::string ShortHostName() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld, so a truncated name is still
  // terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name(buf);
  // "pc7.example.org" becomes "pc7"; without a dot, find gives npos and the whole name is kept.
  return name.substr(0, name.find('.'));
}

// A key that is absent or null leaves out at its default; a value of the wrong type becomes an
// error that names the key.
template <class T>
Error Take(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("key %q: %s", key, e.what());
  }
  return {};
}

}  // namespace

std::string Dir() {
  const char* env = std::getenv(kDirVariable);
  std::filesystem::path dir =
      (env && *env) ? std::filesystem::path(env) : std::filesystem::path(ExecutableFolder()) / "standin";
  std::error_code ec;
  // A relative folder is resolved against the working folder at the time of the call: with /srv as
  // working folder, "x/../data" gives /srv/data. Normalising is by text alone and follows no
  // symbolic links.
  auto abs = std::filesystem::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal().string();
}

std::string CurrentUserName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // Goes by the effective user ID. An ID without a passwd entry, or an entry too long for the
  // buffer, gives a name such as "uid1000".
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return Sprintf("uid%d", geteuid());
}

std::string UserFolder(const std::string& dir, std::string_view user) {
  return (std::filesystem::path(dir) / "users" / std::string(user)).string();
}

namespace {

std::string TablePath(const std::string& dir) { return (std::filesystem::path(dir) / "sessions.json").string(); }

bool HasTable(const std::string& dir) {
  struct stat st;
  // Only ENOENT means that there is no table. With any other error the table counts as present, so
  // that reading it reports the problem instead of quietly falling back to another source of
  // sessions.
  return !(::stat(TablePath(dir).c_str(), &st) != 0 && errno == ENOENT);
}

std::vector<SessionEntry> OwnSession() {
  SessionEntry only;
  only.id = 1;
  only.name = "Console";
  only.user = CurrentUserName();
  only.domain = ShortHostName();
  only.execEnvId = 1;
  only.environment = OwnDesktopEnvironment();
  return {only};
}

}  // namespace

Result<std::vector<SessionEntry>> ReadSessions(const std::string& dir, const SessionSource& source,
                                               bool withEnvironment) {
  if (!HasTable(dir) && source.logind) {
    // Where logind does not answer (no system bus, or no logind on it) this
    // process's user is the one at the machine, as without logind.
    auto sessions = LogindSessions({.busAddress = source.logindBus}, withEnvironment);
    if (!sessions.err) return sessions;
  }
  // Looks for the table again and ends at the current user's session if there is still none.
  // withEnvironment has no effect on this path: the environment is filled in whenever it is known.
  return ReadSessions(dir);
}

Result<std::vector<SessionEntry>> ReadSessions(const std::string& dir) {
  const std::string path = TablePath(dir);
  if (!HasTable(dir)) return OwnSession();
  auto data = ReadFile(path);
  if (data.err) return data.err;
  nlohmann::json doc;
  try {
    doc = kit::jsonutil::ParseOrThrow(data.value);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("read session table %s: %s", path, e.what());
  }
  if (!doc.is_array()) return Errorf("read session table %s: not a JSON array", path);
  std::vector<SessionEntry> out;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& obj = doc[i];
    // One bad entry fails the whole read, so callers do not act on a partial table. Entries are
    // counted from 0 in the messages.
    if (!obj.is_object() || !obj.contains("id")) return Errorf("read session table %s: entry %d has no id", path, i);
    SessionEntry e;
    // The position is the default that Take may override: the third entry without "execEnvId" gets
    // 2.
    e.execEnvId = static_cast<uint32_t>(i);
    // The braces evaluate all the Take calls in order before the loop body runs, so the first
    // failing key in this list is the one reported.
    for (Error err :
         {Take(obj, "id", e.id), Take(obj, "name", e.name), Take(obj, "user", e.user), Take(obj, "domain", e.domain),
          Take(obj, "host", e.host), Take(obj, "farm", e.farm), Take(obj, "state", e.state),
          Take(obj, "clientName", e.clientName), Take(obj, "clientAddress", e.clientAddress),
          Take(obj, "execEnvId", e.execEnvId), Take(obj, "environment", e.environment)}) {
      if (err) return Errorf("read session table %s: entry %d: %w", path, i, err);
    }
    out.push_back(std::move(e));
  }
  return out;
}

Error WriteSessions(const std::string& dir, const std::vector<SessionEntry>& sessions) {
  auto doc = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    // execEnvId is written even when it is 0, so reading the table back does not fall back on the
    // entry's position.
    nlohmann::ordered_json entry = {{"id", s.id},
                                    {"name", s.name},
                                    {"user", s.user},
                                    {"domain", s.domain},
                                    {"host", s.host},
                                    {"farm", s.farm},
                                    {"state", s.state},
                                    {"clientName", s.clientName},
                                    {"clientAddress", s.clientAddress},
                                    {"execEnvId", s.execEnvId}};
    if (!s.environment.empty()) entry["environment"] = s.environment;
    doc.push_back(std::move(entry));
  }
  // The folder must exist first, because the atomic write puts its temporary file there.
  if (Error err = MkdirAll(dir)) return err;
  return WriteFileAtomic((std::filesystem::path(dir) / "sessions.json").string(), kit::jsonutil::Text(doc, 2) + "\n");
}

Error MkdirAll(const std::string& path, unsigned mode) {
  std::string partial;
  std::filesystem::path p(path);
  for (const auto& part : p) {
    partial = (std::filesystem::path(partial) / part).string();
    // The root needs no creating, and a trailing slash gives an empty last part. For "/a/b/" the
    // folders made are /a and /a/b.
    if (part == "/" || part.empty()) continue;
    // EEXIST is accepted, which also covers another process creating the same folder at this
    // moment. Folders that exist keep their mode.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", partial, errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // EEXIST is also what mkdir gives for a plain file of that name, so the type of the final path
  // is checked here.
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path, ENOTDIR);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return ioutils::ReplaceFile(path, data, mode);
}

Result<std::string> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs that another thread may start meanwhile.
  auto file = File::Open(path, O_RDONLY | O_CLOEXEC);
  if (file.err) return file.err;
  return ReadAll(*file.value);
}

}  // namespace kit::osutils::standin
