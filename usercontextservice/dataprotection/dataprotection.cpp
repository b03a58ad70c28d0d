#include "usercontextservice/dataprotection/dataprotection.hpp"

#include <openssl/evp.h>

#include "usercontextservice/dataprotection/standin/keyfile.hpp"

namespace usercontextservice::dataprotection {

namespace {

std::string EncodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::shared_ptr<Protector> Default() {
  static const std::shared_ptr<Protector> protector =
      std::make_shared<standin::KeyFileProtector>(standin::DefaultKeyPath());
  return protector;
}

kit::Result<std::string> ProtectText(Protector& protector, std::string_view clear) {
  auto blob = protector.Protect(clear);
  if (blob.err) return kit::Errorf("failed to protect value: %w", blob.err);
  return std::string(ProtectedPrefix) + EncodeBase64(blob.value);
}

std::string UnprotectText(Protector& protector, std::string_view text) {
  if (!text.starts_with(ProtectedPrefix)) return std::string(text);
  auto blob = DecodeBase64(text.substr(ProtectedPrefix.size()));
  if (!blob) return std::string(text);
  auto clear = protector.Unprotect(*blob);
  if (clear.err) return std::string(text);
  return clear.value;
}

}  // namespace usercontextservice::dataprotection
