// The master token: the secret that the client service writes into its data
// folder and sends as the bearer token of every API call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "kit/osutils/registry.hpp"

namespace usercontextservice::mastertoken {

// HKEY_LOCAL_MACHINE key and value naming the client service's install folder.
inline constexpr std::string_view RegistryKeyPath = "SOFTWARE\\Zentrel Nimbra Print Client";
inline constexpr std::string_view InstallPathValue = "InstallPath";
// The token file inside the install folder.
inline constexpr std::string_view TokenFilePath = "data/.key.dat";

// Reads the token file that the registry names. Once a non-empty token has
// been read it is kept and the file is never read again; an empty or failed
// read leaves nothing kept, so the next Get reads anew.
class Loader {
 public:
  explicit Loader(kit::osutils::Registry& registry = kit::osutils::DefaultRegistry());

  // The whole content of the file, unchanged (an empty file gives "" and no error).
  kit::Result<std::string> Get();
  // <InstallPath>/data/.key.dat
  kit::Result<std::string> getTokenLocation();

 private:
  kit::Error loadToken();

  kit::osutils::Registry& registry_;
  std::mutex mu_;
  std::string cached_;
};

// A text value under HKEY_LOCAL_MACHINE; an empty value is an error.
kit::Result<std::string> readRegistryValue(kit::osutils::Registry& registry, std::string_view keyPath,
                                           std::string_view valueName);

// The process-wide loader's Get.
kit::Result<std::string> getToken();
// The getter start-up sets (getToken); without one, getToken.
void SetGetter(std::function<kit::Result<std::string>()> getter);
// The master token through the getter.
kit::Result<std::string> Get();

}  // namespace usercontextservice::mastertoken
