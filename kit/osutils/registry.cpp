/*
 * Supplies the process-wide registry and helpers that open a key, do one operation on it and close
 * it again. When the key cannot be opened a helper returns that error at once; otherwise it closes
 * the key whether or not the operation worked.
 */
#include "kit/osutils/registry.hpp"

#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace kit::osutils {

Registry& DefaultRegistry() {
  // Built on the first call, and only once even when several threads make it together.
  static standin::FileRegistry registry(standin::Dir());
  return registry;
}

Result<std::string> GetStringValue(Registry& registry, RegistryRoot root, std::string_view path,
                                   std::string_view name) {
  auto key = registry.OpenKey(root, path, RegistryAccess::Read);
  if (key.err) return key.err;
  auto value = key.value->GetStringValue(name);
  (void)key.value->Close();
  return value;
}

Error SetStringValue(Registry& registry, RegistryRoot root, std::string_view path, std::string_view name,
                     std::string_view value) {
  auto key = registry.CreateKey(root, path, RegistryAccess::Write);
  if (key.err) return key.err;
  Error err = key.value->SetStringValue(name, value);
  Error closeErr = key.value->Close();
  // The write's own error goes first; a failed Close is reported when the write worked.
  return err ? err : closeErr;
}

Error DeleteValue(Registry& registry, RegistryRoot root, std::string_view path, std::string_view name) {
  auto key = registry.OpenKey(root, path, RegistryAccess::Write);
  if (key.err) return key.err;
  Error err = key.value->DeleteValue(name);
  Error closeErr = key.value->Close();
  return err ? err : closeErr;
}

}  // namespace kit::osutils
