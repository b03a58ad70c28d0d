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
#include "kit/log/log.hpp"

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

// The reader group must pass through the data folder to reach the file, and
// nothing more: it gets the folder's search right and neither read nor write.
kit::Error LetGroupThrough(const std::string& dir, gid_t gid) {
  if (gid == static_cast<gid_t>(-1)) return {};
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kit::PathError("open", dir, errno);
  kit::Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = kit::PathError("stat", dir, errno);
  } else if (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    err = kit::PathError("chown", dir, errno);
  } else if (mode_t mode = (st.st_mode & 07707) | S_IXGRP; (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    err = kit::PathError("chmod", dir, errno);
  }
  ::close(fd);
  return err;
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

// Creates the file only when it does not exist yet, so an existing token is
// never overwritten; a partly written file is removed again.
kit::Error WriteNewFile(const std::string& path, std::string_view content, gid_t gid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kit::PathError("open", path, errno);
  kit::File file(fd, path);
  // Access is settled before the token is in the file.
  kit::Error err = SetAccess(fd, path, gid);
  kit::IoResult written;
  if (!err) written = file.Write(content);
  if (!err) err = written.err;
  if (!err && written.n != content.size()) err = kit::Error::New("short write");
  if (kit::Error closeErr = file.Close(); !err && closeErr) err = closeErr;
  if (err) ::unlink(path.c_str());
  return err;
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

std::optional<uint32_t> GroupByName() {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16 * 1024);
  std::string name(ReaderGroupName);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return static_cast<uint32_t>(found->gr_gid);
}

std::optional<uint32_t> ReaderGroup() {
  {
    std::lock_guard lock(state().mu);
    if (state().readerGroup) return state().readerGroup;
  }
  return GroupByName();
}

kit::Result<std::string> GenerateAPIKey(const std::string& dataDir) {
  auto group = GroupByName();
  if (!group) {
    kit::log::WithFields("group", std::string(ReaderGroupName))
        .Warn("the token's reader group does not exist: the user context service cannot read the master token");
  }
  return GenerateAPIKeyCustom(dataDir, group);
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
  if (::stat(path.c_str(), &st) == 0) {
    if (kit::Error err = FixExistingFile(path, gid)) {
      logger.WithError(err).Error("failed to set the token's reader group.");
    }
    return path;
  }
  if (errno != ENOENT) logger.WithError(kit::PathError("stat", path, errno)).Error("failed to check if token exists.");

  logger.Info("token does not exist, will create...");
  auto token = NewToken();
  if (token.err) return kit::Errorf("failed to generate token string: %w", token.err);

  logger.WithFields("location", path).Debug("Writing new token...");
  kit::Error err = WriteNewFile(path, token.value, gid);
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
