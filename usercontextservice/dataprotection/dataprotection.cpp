/*
 * Turns clear values into "protected:" plus Base64 text and back, leaving the cryptography to the
 * Protector passed in. Protecting reports failures, whereas unprotecting has no error path: at
 * whichever step the text proves not to be in the protected form, the input is returned unchanged.
 */
#include "usercontextservice/dataprotection/dataprotection.hpp"

#include "kit/base64/base64.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"

namespace usercontextservice::dataprotection {

namespace {

std::optional<std::string> DecodeBase64(std::string_view text) {
  // A bare prefix with nothing after it thus counts as not protected.
  if (text.empty()) return std::nullopt;
  auto raw = kit::base64::DecodeStd(text);
  if (raw.err) return std::nullopt;
  return std::move(raw.value);
}

}  // namespace

std::shared_ptr<Protector> Default() {
  // Built once, at the first call, so callers share one protector and its cached key.
  static const std::shared_ptr<Protector> protector =
      std::make_shared<standin::KeyFileProtector>(standin::DefaultKeyPath());
  return protector;
}

kit::Result<std::string> ProtectText(Protector& protector, std::string_view clear) {
  auto blob = protector.Protect(clear);
  if (blob.err) return kit::Errorf("failed to protect value: %w", blob.err);
  return std::string(ProtectedPrefix) + kit::base64::EncodeStd(blob.value);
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
