#include "client/internalapikey/apikey.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/log/log.hpp"

namespace client::internalapikey {

namespace {

constexpr int kTokenBytes = 32;
// Only the service's own account reads the token; the user context service reads it with that account's rights.
constexpr mode_t kTokenMode = 0600;

struct State {
  std::mutex mu;
  std::string dataDir;
  std::string token;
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

// Creates the file only when it does not exist yet, so an existing token is
// never overwritten; a partly written file is removed again.
kit::Error WriteNewFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTokenMode);
  if (fd < 0) return kit::PathError("open", path, errno);
  kit::File file(fd, path);
  auto written = file.Write(content);
  kit::Error err = written.err;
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

kit::Result<std::string> GenerateAPIKey(const std::string& dataDir) {
  RememberDataDir(dataDir);
  std::string path = TokenPath(dataDir);
  auto logger = kit::log::WithFields("dataDirectory", dataDir);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  if (errno != ENOENT) logger.WithError(kit::PathError("stat", path, errno)).Error("failed to check if token exists.");

  logger.Info("token does not exist, will create...");
  auto token = NewToken();
  if (token.err) return kit::Errorf("failed to generate token string: %w", token.err);

  logger.WithFields("location", path).Debug("Writing new token...");
  kit::Error err = WriteNewFile(path, token.value);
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
