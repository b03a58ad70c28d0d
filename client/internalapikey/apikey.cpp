#include "client/internalapikey/apikey.hpp"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/ioutils/ioutils.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/process.hpp"

namespace client::internalapikey {

namespace {

constexpr int kTokenBytes = 32;
// The service's own account writes the token; the reader group (the user
// context service) reads it; nobody else may.
constexpr mode_t kTokenMode = 0640;

struct State {
  std::mutex mu;
  std::string dataDir;
  std::string token;
  std::optional<uint32_t> readerGroup;
};

State& state() {
  static State s;
  return s;
}

std::string TokenPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / TokenFileName).lexically_normal().string();
}

void RememberDataDir(const std::string& dataDir) {
  std::lock_guard lock(state().mu);
  state().dataDir = dataDir;
}

// The file's group and mode, whatever the umask; gid -1 keeps the group.
kit::Error SetAccess(int fd, const std::string& path, gid_t gid) {
  if (gid != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    return kit::PathError("chown", path, errno);
  }
  if (::fchmod(fd, kTokenMode) != 0) return kit::PathError("chmod", path, errno);
  return {};
}

}  // namespace

kit::Error SetDataFolderAccess(const std::string& dir, std::optional<uint32_t> readerGroup) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kit::PathError("open", dir, errno);
  kit::Error first;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    first = kit::PathError("stat", dir, errno);
  } else {
    const mode_t mode = readerGroup ? DataFolderMode : DataFolderModeNoGroup;
    if (readerGroup && st.st_gid != *readerGroup && ::fchown(fd, static_cast<uid_t>(-1), *readerGroup) != 0) {
      first = kit::PathError("chown", dir, errno);
    }
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0 && !first) first = kit::PathError("chmod", dir, errno);
  }
  ::close(fd);
  return first;
}

namespace {

// The reader group must pass through the data folder to reach the file, and
// nothing more; without a group the folder is left as it is.
kit::Error LetGroupThrough(const std::string& dir, gid_t gid) {
  if (gid == static_cast<gid_t>(-1)) return {};
  return SetDataFolderAccess(dir, gid);
}

// An existing token keeps its content; only its group and mode are set.
kit::Error FixExistingFile(const std::string& path, gid_t gid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kit::PathError("open", path, errno);
  kit::Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = kit::PathError("stat", path, errno);
  } else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
             ((st.st_mode & 07777) != kTokenMode || (gid != static_cast<gid_t>(-1) && st.st_gid != gid))) {
    err = SetAccess(fd, path, gid);
  }
  ::close(fd);
  return err;
}

// Writes the token crash-safe, its access settled before the token is in the
// file, so that a power cut leaves the old file or the new one, never an empty
// or partial one.
kit::Error WriteTokenFile(const std::string& path, std::string_view content, gid_t gid) {
  return kit::ioutils::ReplaceFile(
      path, content, kTokenMode,
      {.tmpPath = path + ".new",
       .prepare = [gid](int fd, const std::string& tmp) { return SetAccess(fd, tmp, gid); },
       .folderFlushFails = true});
}

// Why the file at path cannot serve as the token ("" when it can): a token
// file that is empty (a write that a crash cut short) or that cannot be read
// would fail every later start and every call to the user context service.
std::string Unusable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kit::PathError("open", path, errno).Text();
  std::string why;
  struct stat st {};
  char probe = 0;
  if (::fstat(fd, &st) != 0) {
    why = kit::PathError("stat", path, errno).Text();
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (ssize_t n = ::read(fd, &probe, 1); n < 0) {
    why = kit::PathError("read", path, errno).Text();
  } else if (n == 0) {
    why = "the file is empty";
  }
  ::close(fd);
  return why;
}

}  // namespace

kit::Result<std::string> NewToken() {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, kTokenBytes) != 1) return kit::Error::New("random source failed");
  unsigned char encoded[4 * ((kTokenBytes + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, raw, kTokenBytes);
  OPENSSL_cleanse(raw, sizeof raw);
  std::string token(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  OPENSSL_cleanse(encoded, sizeof encoded);
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  return token;
}

namespace {

std::optional<uint32_t> GroupByName(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16 * 1024);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return static_cast<uint32_t>(found->gr_gid);
}

}  // namespace

std::optional<uint32_t> ReaderGroup() {
  {
    std::lock_guard lock(state().mu);
    if (state().readerGroup) return state().readerGroup;
  }
  return GroupByName(std::string(ReaderGroupName));
}

kit::Result<uint32_t> EnsureGroup(const ReaderGroupOptions& options) {
  const std::string& name = options.name;
  if (auto gid = GroupByName(name)) return *gid;
  if (::geteuid() != 0) return kit::Errorf("group %s does not exist", name);
  std::vector<std::string> args = options.args;
  args.push_back(name);
  auto made =
      kit::osutils::RunProcess(kit::Context::Background(), {.program = options.program, .args = args}, options.limit);
  // Another process may have made it meanwhile: what counts is that it is there now.
  if (auto gid = GroupByName(name)) {
    kit::log::WithFields("group", name).Info("created the token's reader group");
    return *gid;
  }
  std::string command = kit::osutils::CommandText(options.program, args);
  if (made.err) return kit::Errorf("group %s does not exist and %s failed: %w", name, command, made.err);
  std::string output = made.value.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return kit::Errorf("group %s does not exist and %s failed with exit code %d: %s", name, command, made.value.exitCode,
                     output);
}

std::optional<uint32_t> EnsureReaderGroup(const ReaderGroupOptions& options) {
  auto gid = EnsureGroup(options);
  if (!gid.err) return gid.value;
  if (::geteuid() != 0) {
    // The user context service then runs as this account too and reads the token as its owner.
    kit::log::WithFields("group", options.name).Debug("the token's reader group does not exist");
    return std::nullopt;
  }
  kit::log::WithError(gid.err).Error(kit::Sprintf(
      "the master token's reader group is missing: a user context service started as the desktop's user cannot "
      "read the master token and answers every call with 500; create the group (groupadd --system %s) and start "
      "the client service again",
      options.name));
  return std::nullopt;
}

kit::Result<std::string> GenerateAPIKey(const std::string& dataDir) {
  return GenerateAPIKeyCustom(dataDir, EnsureReaderGroup());
}

kit::Result<std::string> GenerateAPIKeyCustom(const std::string& dataDir, std::optional<uint32_t> readerGroup) {
  RememberDataDir(dataDir);
  {
    std::lock_guard lock(state().mu);
    state().readerGroup = readerGroup;
  }
  std::string path = TokenPath(dataDir);
  auto logger = kit::log::WithFields("dataDirectory", dataDir);
  const gid_t gid = readerGroup ? static_cast<gid_t>(*readerGroup) : static_cast<gid_t>(-1);
  if (kit::Error err = LetGroupThrough(std::filesystem::path(path).parent_path().string(), gid)) {
    logger.WithError(err).Error("failed to let the token's reader group reach the token.");
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    std::string why = Unusable(path);
    if (why.empty()) {
      if (kit::Error err = FixExistingFile(path, gid)) {
        logger.WithError(err).Error("failed to set the token's reader group.");
      }
      return path;
    }
    logger.WithFields("reason", why).Warn("the token file cannot be used, will make a new one...");
  } else if (errno != ENOENT) {
    logger.WithError(kit::PathError("stat", path, errno)).Error("failed to check if token exists.");
  } else {
    logger.Info("token does not exist, will create...");
  }

  auto token = NewToken();
  if (token.err) return kit::Errorf("failed to generate token string: %w", token.err);

  logger.WithFields("location", path).Debug("Writing new token...");
  kit::Error err = WriteTokenFile(path, token.value, gid);
  OPENSSL_cleanse(token.value.data(), token.value.size());
  if (err) {
    return kit::Errorf("failed to save generated string to file: %w", kit::Errorf("failed to save token: %w", err));
  }
  return path;
}

kit::Error Initialise(const std::string& dataDir) { return InitialiseCustom(dataDir); }

kit::Error InitialiseCustom(const std::string& dataDir) {
  RememberDataDir(dataDir);
  std::string path = TokenPath(dataDir);
  kit::log::WithFields("location", path).Debug("Reading token...");
  auto file = kit::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (file.err) return kit::Errorf("failed to read the master token: %w", file.err);
  auto content = kit::ReadAll(*file.value);
  if (content.err) return kit::Errorf("failed to read the master token: %w", content.err);
  std::lock_guard lock(state().mu);
  state().token = std::move(content.value);
  return {};
}

std::string Get() {
  std::lock_guard lock(state().mu);
  return state().token;
}

}  // namespace client::internalapikey
