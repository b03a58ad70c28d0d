// The Windows registry as the programs use it: open or create a key, read,
// write and delete its text and 32-bit number values, delete a key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"
#include "kit/osutils/win/errno.hpp"

namespace kit::osutils {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine };
// Read: query values only. Write: also set and delete values.
enum class RegistryAccess { Read, Write };

// A key or value that does not exist (Windows' "file not found").
inline const Error ErrRegistryNotExist = win::Errno(win::ErrorFileNotFound);
// A value of another type than asked for.
inline const Error ErrUnexpectedType = Error::New("unexpected key value type");
// Writing through a key opened for reading, or to a hive the caller may not change.
inline const Error ErrRegistryAccessDenied = win::Errno(win::ErrorAccessDenied);

// An open key. Value names are matched without regard to case; "" names the
// key's default value. After Close every operation fails.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual Result<std::string> GetStringValue(std::string_view name) = 0;
  virtual Result<uint32_t> GetDWordValue(std::string_view name) = 0;
  virtual Error SetStringValue(std::string_view name, std::string_view value) = 0;
  virtual Error SetDWordValue(std::string_view name, uint32_t value) = 0;
  virtual Error DeleteValue(std::string_view name) = 0;
  virtual Error Close() = 0;
};

// Key paths are separated by backslashes ("SOFTWARE\\Zentrel Nimbra Print
// Client") and matched without regard to case.
class Registry {
 public:
  virtual ~Registry() = default;
  // ErrRegistryNotExist when the key is missing.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path,
                                                       RegistryAccess access) = 0;
  // Opens the key, creating it and its missing parents.
  virtual Result<std::unique_ptr<RegistryKey>> CreateKey(RegistryRoot root, std::string_view path,
                                                         RegistryAccess access) = 0;
  // Deletes the key with its values and subkeys; ErrRegistryNotExist when missing.
  virtual Error DeleteKey(RegistryRoot root, std::string_view path) = 0;
};

// The process-wide registry. On this platform it is the stand-in's
// file-backed store under standin::Dir() (see kit/osutils/standin/registry_store.hpp).
Registry& DefaultRegistry();

// One-call forms: open the key (creating it for a write), act, close it.
Result<std::string> GetStringValue(Registry& registry, RegistryRoot root, std::string_view path, std::string_view name);
Error SetStringValue(Registry& registry, RegistryRoot root, std::string_view path, std::string_view name,
                     std::string_view value);
Error DeleteValue(Registry& registry, RegistryRoot root, std::string_view path, std::string_view name);

}  // namespace kit::osutils
