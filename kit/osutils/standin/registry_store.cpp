/*
 * Keeps registry hives as JSON files and serves keys from them. OpenKey and CreateKey normalise a
 * path, match it without regard to case and hand out a Key, which holds the root, the stored path
 * and the access but no data. Each read through a Key loads the hive file again, so it sees what
 * other processes have saved since. Changes are passed as a function to FileRegistry::Update,
 * which loads, changes and saves the hive under the writers' lock. A Key refers to its
 * FileRegistry, so the registry must outlive the keys it gave out.
 */
#include "kit/osutils/standin/registry_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace kit::osutils::standin {
namespace {

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for a negative char, which a
           // byte of UTF-8 text can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "\\A\\\\B\\" -> "A\\B"
std::string NormalisePath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    // A leading, doubled or trailing backslash yields an empty piece (j == i) that is dropped, so
    // a path of backslashes alone becomes "", the root of the hive.
    if (j > i) {
      if (!out.empty()) out += '\\';
      out += path.substr(i, j - i);
    }
    i = j + 1;
  }
  return out;
}

// The entry of a key or value, matched without regard to case.
template <class J>
auto FindFold(J& object, std::string_view name) {
  // The JSON object's own lookup is case-sensitive, hence the scan. Of two names that differ only
  // in case, the first in file order wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return it;
  }
  return object.end();
}

bool IsAccessError(const Error& err) {
  for (int e : {EACCES, EPERM, EROFS}) {
    // The match is by message text: the innermost error must read exactly as ErrnoError words that
    // errno.
    if (err.Innermost().Text() == ErrnoError(e).Text()) return true;
  }
  return false;
}

Result<Json> LoadHive(const std::string& path) {
  struct stat st;
  // Only a file that does not exist counts as an empty hive. Any other failure is returned, so
  // that Update does not replace a hive it could not read or parse with a nearly empty one.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Json::object();
  auto data = ReadFile(path);
  if (data.err) return IsAccessError(data.err) ? ErrRegistryAccessDenied : data.err;
  try {
    Json hive = kit::jsonutil::ParseOrderedOrThrow(data.value);
    if (!hive.is_object()) return Errorf("read registry hive %s: not a JSON object", path);
    return hive;
  } catch (const Json::exception& e) {
    return Errorf("read registry hive %s: %s", path, e.what());
  }
}

// Whether this process may change the hive file (or create it).
bool Writable(const std::string& path) {
  if (::access(path.c_str(), W_OK) == 0) return true;
  // For a missing file the nearest existing ancestor folder decides, since MkdirAll would create
  // the rest there. With only /a present, /a/b/registry and /a/b give ENOENT and the answer is
  // whether /a is writable.
  if (errno != ENOENT) return false;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  while (!dir.empty()) {
    if (::access(dir.c_str(), W_OK) == 0) return true;
    if (errno != ENOENT) return false;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

}  // namespace

// An open key is found again by path at each call, so once it has been deleted, reads and writes
// through it give ErrRegistryNotExist.
class FileRegistry::Key final : public RegistryKey {
 public:
  Key(FileRegistry& owner, RegistryRoot root, std::string path, RegistryAccess access)
      : owner_(owner), root_(root), path_(std::move(path)), access_(access) {}

  Result<std::string> GetStringValue(std::string_view name) override {
    auto v = Value(name);
    if (v.err) return v.err;
    if (!v.value.is_string()) return ErrUnexpectedType;
    return v.value.get<std::string>();
  }

  Result<uint32_t> GetDWordValue(std::string_view name) override {
    auto v = Value(name);
    if (v.err) return v.err;
    // The JSON parser stores a whole number without a sign as unsigned, so -1 and 1.5 are refused
    // here, as is 4294967296, one above the 32-bit range.
    if (!v.value.is_number_unsigned() || v.value.get<uint64_t>() > UINT32_MAX) return ErrUnexpectedType;
    return v.value.get<uint32_t>();
  }

  Error SetStringValue(std::string_view name, std::string_view value) override {
    return Set(name, Json(std::string(value)));
  }
  Error SetDWordValue(std::string_view name, uint32_t value) override { return Set(name, Json(value)); }

  Error DeleteValue(std::string_view name) override {
    if (Error err = CheckWrite()) return err;
    return owner_.Update(root_, [&](Json& hive) -> Error {
      auto key = FindFold(hive, path_);
      if (key == hive.end()) return ErrRegistryNotExist;
      auto value = FindFold(key.value(), name);
      if (value == key.value().end()) return ErrRegistryNotExist;
      key.value().erase(value);
      return {};
    });
  }

  Error Close() override {
    if (closed_) return win::Errno(win::ErrorInvalidHandle);
    closed_ = true;
    return {};
  }

 private:
  Result<Json> Value(std::string_view name) {
    if (closed_) return win::Errno(win::ErrorInvalidHandle);
    auto hive = LoadHive(owner_.HivePath(root_));
    if (hive.err) return hive.err;
    auto key = FindFold(hive.value, path_);
    if (key == hive.value.end()) return ErrRegistryNotExist;
    auto value = FindFold(key.value(), name);
    if (value == key.value().end()) return ErrRegistryNotExist;
    return value.value();
  }

  Error CheckWrite() const {
    // The closed state is tested before the access, so a write through a closed read-only key
    // reports an invalid handle, not a denied access.
    if (closed_) return win::Errno(win::ErrorInvalidHandle);
    if (access_ != RegistryAccess::Write) return ErrRegistryAccessDenied;
    return {};
  }

  Error Set(std::string_view name, Json value) {
    if (Error err = CheckWrite()) return err;
    return owner_.Update(root_, [&](Json& hive) -> Error {
      auto key = FindFold(hive, path_);
      if (key == hive.end()) return ErrRegistryNotExist;
      auto existing = FindFold(key.value(), name);
      if (existing != key.value().end()) {
        // Only the content is replaced: setting "installpath" where "InstallPath" exists keeps the
        // first spelling and adds no second entry.
        existing.value() = std::move(value);
      } else {
        key.value()[std::string(name)] = std::move(value);
      }
      return {};
    });
  }

  FileRegistry& owner_;
  const RegistryRoot root_;
  const std::string path_;
  const RegistryAccess access_;
  bool closed_ = false;
};

FileRegistry::FileRegistry(std::string dir) : FileRegistry(std::move(dir), CurrentUserName()) {}
FileRegistry::FileRegistry(std::string dir, std::string user) : dir_(std::move(dir)), user_(std::move(user)) {}

std::string FileRegistry::HivePath(RegistryRoot root) const {
  std::filesystem::path d(dir_);
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return (d / "registry" / "HKEY_CLASSES_ROOT.json").string();
    case RegistryRoot::LocalMachine:
      return (d / "registry" / "HKEY_LOCAL_MACHINE.json").string();
    case RegistryRoot::CurrentUser:
      break;
  }
  return (std::filesystem::path(UserFolder(dir_, user_)) / "registry.json").string();
}

// Loads the hive only after taking the lock, so a change builds on the last saved state and no
// other writer's update is lost. The change function may return an error to abandon its edits, as
// nothing is written then.
Error FileRegistry::Update(RegistryRoot root, const std::function<Error(Json&)>& change) {
  const std::string path = HivePath(root);
  // Tested before anything is created, so a refused write leaves no folder or lock file behind.
  if (!Writable(path)) return ErrRegistryAccessDenied;
  std::lock_guard lock(writeMu_);
  if (Error err = MkdirAll(std::filesystem::path(path).parent_path().string())) {
    return IsAccessError(err) ? ErrRegistryAccessDenied : err;
  }
  // The lock sits on a file of its own because saving replaces the hive by a rename: a lock on the
  // hive itself would stay with the old file while the next writer locked the new one.
  const std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EACCES ? ErrRegistryAccessDenied : PathError("open", lockPath, errno);
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Error err;
  auto hive = LoadHive(path);
  if (hive.err) {
    err = hive.err;
  } else {
    // The copy lets a change that alters nothing, such as setting a value to what it already is,
    // skip the write.
    const Json before = hive.value;
    err = change(hive.value);
    if (!err && hive.value != before) err = WriteFileAtomic(path, kit::jsonutil::Text(hive.value, 2) + "\n");
    if (err && IsAccessError(err)) err = ErrRegistryAccessDenied;
  }
  ::close(fd);  // releases the lock
  return err;
}

Result<std::unique_ptr<RegistryKey>> FileRegistry::OpenKey(RegistryRoot root, std::string_view path,
                                                           RegistryAccess access) {
  std::string key = NormalisePath(path);
  const std::string hivePath = HivePath(root);
  if (access == RegistryAccess::Write && !Writable(hivePath)) return ErrRegistryAccessDenied;
  auto hive = LoadHive(hivePath);
  if (hive.err) return hive.err;
  auto it = FindFold(hive.value, key);
  if (!key.empty() && it == hive.value.end()) return ErrRegistryNotExist;
  // Takes over the stored spelling. The root "" need not have an entry in the file, in which case
  // the key stays "".
  if (it != hive.value.end()) key = it.key();
  return std::unique_ptr<RegistryKey>(std::make_unique<Key>(*this, root, key, access));
}

Result<std::unique_ptr<RegistryKey>> FileRegistry::CreateKey(RegistryRoot root, std::string_view path,
                                                             RegistryAccess access) {
  const std::string key = NormalisePath(path);
  auto existing = OpenKey(root, key, RegistryAccess::Read);
  // An existing key is simply opened. When write access is asked for but the hive is not writable,
  // the call goes on to Update, which refuses it.
  if (!existing.err && (access == RegistryAccess::Read || Writable(HivePath(root)))) {
    return OpenKey(root, key, access);
  }
  if (key.empty()) return existing;
  std::string stored = key;
  Error err = Update(root, [&](Json& hive) -> Error {
    // Every parent is a key of its own, as on Windows.
    std::string prefix;
    size_t i = 0;
    while (i <= key.size()) {
      // For "A\B" the prefixes are "A" (j = 1) and then "A\B", where find gives npos and min cuts
      // it to the length 3; i becomes 4 and the loop ends.
      size_t j = std::min(key.find('\\', i), key.size());
      prefix = key.substr(0, j);
      auto it = FindFold(hive, prefix);
      if (it == hive.end()) hive[prefix] = Json::object();
      i = j + 1;
    }
    // The key may have been there already in another spelling, if another process created it since
    // the check above, so the stored name is read back.
    stored = FindFold(hive, key).key();
    return {};
  });
  if (err) return err;
  return std::unique_ptr<RegistryKey>(std::make_unique<Key>(*this, root, stored, access));
}

Error FileRegistry::DeleteKey(RegistryRoot root, std::string_view path) {
  const std::string key = NormalisePath(path);
  if (key.empty()) return ErrRegistryAccessDenied;
  return Update(root, [&](Json& hive) -> Error {
    if (FindFold(hive, key) == hive.end()) return ErrRegistryNotExist;
    // The trailing backslash keeps siblings out: for the key "A\B", "A\B\C" starts with "A\B\" and
    // goes, while "A\BCD" does not and stays.
    const std::string below = key + "\\";
    for (auto it = hive.begin(); it != hive.end();) {
      const std::string& name = it.key();
      if (EqualFold(name, key) || (name.size() > below.size() && EqualFold(name.substr(0, below.size()), below))) {
        it = hive.erase(it);
      } else {
        ++it;
      }
    }
    return {};
  });
}

}  // namespace kit::osutils::standin
