/*
 * Seals and opens byte strings with AES-256-GCM from OpenSSL, under a key kept in a file. Both
 * directions first ask Key for it: Protect lets it create a missing key, Unprotect does not. Once
 * read or made, the key stays in the object, guarded by its mutex, and the file is not read again.
 * Between processes the file system decides whose key counts, since a key is published by a link
 * that fails when the name is taken.
 */
#include "usercontextservice/dataprotection/standin/keyfile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace usercontextservice::dataprotection::standin {

namespace {

constexpr size_t kKeySize = 32;
// 12 bytes is OpenSSL's default nonce length for GCM, so no call sets it; another size would need
// one in both directions.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

kit::Result<std::string> ReadKey(const std::string& path) {
  auto data = kit::osutils::standin::ReadFile(path);
  if (data.err) return data.err;
  // The cipher reads 32 bytes from this buffer without knowing its length, so a shorter key must
  // not get through.
  if (data.value.size() != kKeySize) return kit::Errorf("data protection key %s is damaged", path);
  return data.value;
}

}  // namespace

std::string DefaultKeyPath() {
  namespace si = kit::osutils::standin;
  return (std::filesystem::path(si::UserFolder(si::Dir(), si::CurrentUserName())) / KeyFileName).string();
}

// The disk is not touched until a key is first needed.
KeyFileProtector::KeyFileProtector(std::string keyPath) : keyPath_(std::move(keyPath)) {}

kit::Result<std::string> KeyFileProtector::Key(bool create) {
  // Held to the end, so tasks sharing this protector wait while one of them reads or makes the
  // key.
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto existing = ReadKey(keyPath_);
  if (!existing.err) {
    key_ = existing.value;
    return existing.value;
  }
  // With create set, a key file of the wrong length also goes on from here. The link below then
  // fails with EEXIST and the second read returns the error, so a damaged key is not replaced.
  if (!create) return existing.err;

  std::string key(kKeySize, '\0');
  if (RAND_bytes(Bytes(key), static_cast<int>(key.size())) != 1) return kit::Error::New("no random bytes for a key");
  if (kit::Error err = kit::osutils::standin::MkdirAll(std::filesystem::path(keyPath_).parent_path().string(), 0700)) {
    return err;
  }
  // The key is written whole under a private name and then linked into place:
  // link fails when another process published its key first, and nobody ever
  // reads a key file that is still being written.
  std::string hex;
  for (unsigned char b : std::string_view(key).substr(0, 8)) hex += kit::Sprintf("%02x", int(b));
  std::string tmp = keyPath_ + ".tmp-" + hex;
  auto file = kit::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.err) return file.err;
  kit::IoResult w = file.value->Write(key);
  kit::Error closeErr = file.value->Close();
  // A failed close counts too, as a write error may show up only then.
  if (w.err || closeErr) {
    ::unlink(tmp.c_str());
    return w.err ? w.err : closeErr;
  }
  int linked = ::link(tmp.c_str(), keyPath_.c_str());
  // Saved at once, because the unlink that follows may change errno.
  int linkErrno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErrno != EEXIST) return kit::ErrnoError(linkErrno);
    // The key made here is dropped for the published one; values sealed under it could not be
    // opened by a later run.
    auto theirs = ReadKey(keyPath_);
    if (theirs.err) return theirs.err;
    key_ = theirs.value;
    return theirs.value;
  }
  key_ = key;
  return key;
}

kit::Result<std::string> KeyFileProtector::Protect(std::string_view data) {
  auto key = Key(true);
  if (key.err) return kit::Errorf("failed to get the data protection key: %w", key.err);
  // Nonce, cipher text and tag share one buffer: 5 bytes of data give 33, with the nonce at 0 to
  // 11, the text at 12 to 16 and the tag from 17.
  std::string out(kNonceSize + data.size() + kTagSize, '\0');
  // GCM loses its protection when a nonce repeats under the same key, so each call draws a new
  // one.
  if (RAND_bytes(Bytes(out), static_cast<int>(kNonceSize)) != 1) return kit::Error::New("no random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  unsigned char* body = Bytes(out) + kNonceSize;
  // GCM cipher text is as long as the clear text and the final step adds no bytes, which is why
  // the tag can be put at body + data.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.value), Bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, Bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + data.size()) != 1) {
    return kit::Error::New("failed to protect data");
  }
  return out;
}

kit::Result<std::string> KeyFileProtector::Unprotect(std::string_view blob) {
  // Keeps the subtraction below from wrapping round: 28 bytes is the least that holds a nonce and
  // a tag.
  if (blob.size() < kNonceSize + kTagSize) return kit::Error::New("protected data is too short");
  auto key = Key(false);
  if (key.err) return kit::Errorf("failed to get the data protection key: %w", key.err);
  size_t size = blob.size() - kNonceSize - kTagSize;
  std::string out(size, '\0');
  std::string tag(blob.substr(kNonceSize + size));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // The tag has to be set before the final step, which is where it is compared. The update has
  // already filled out by then, but those bytes are returned only if the comparison succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.value), Bytes(blob)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &n, Bytes(blob) + kNonceSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n, &n) != 1) {
    return kit::Error::New("protected data cannot be opened");
  }
  return out;
}

}  // namespace usercontextservice::dataprotection::standin
