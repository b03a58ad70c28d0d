// The stand-in registry: one JSON file per hive under the stand-in folder.
//
// HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT are registry/<HIVE NAME>.json,
// HKEY_CURRENT_USER is users/<user>/registry.json of the user this process
// runs as. A hive file maps each key path (as first written) to an object of
// its values: a JSON string is a text value, a JSON number a 32-bit number:
//   {"SOFTWARE\\Zentrel Nimbra Print Client": {"InstallPath": "/opt/nimbra"},
//    "nimbraprint": {"": "URL:Nimbra Print", "UseOriginalUrlEncoding": 1}}
// A missing file is an empty hive. Writers take an exclusive lock on
// "<hive>.lock" and replace the file atomically, so readers need no lock.
// Writing to a hive that this process may not change fails with "Access is
// denied.", as a write to HKEY_LOCAL_MACHINE does for a user on Windows.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kit/osutils/registry.hpp"

namespace kit::osutils::standin {

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::string dir);
  FileRegistry(std::string dir, std::string user);

  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path,
                                               RegistryAccess access) override;
  Result<std::unique_ptr<RegistryKey>> CreateKey(RegistryRoot root, std::string_view path,
                                                 RegistryAccess access) override;
  Error DeleteKey(RegistryRoot root, std::string_view path) override;

  // The file that holds a root's keys.
  std::string HivePath(RegistryRoot root) const;

  class Key;

 private:
  // Runs change on the hive under the writers' lock and saves the result when it changed.
  Error Update(RegistryRoot root, const std::function<Error(nlohmann::ordered_json&)>& change);

  const std::string dir_;
  const std::string user_;
  std::mutex writeMu_;  // one writer per hive file at a time within this process
};

}  // namespace kit::osutils::standin
