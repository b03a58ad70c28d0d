/*
 * Keeps named tokens in one TOML file in the user's app folder, passing each value through a
 * Protector on its way to and from the disk. The tokens are not cached: a lookup reads and decodes
 * the whole file, and saving or removing one reads it, edits the map and writes everything back.
 * One mutex covers that whole sequence, so two changes made through the same Store cannot
 * overwrite each other. Initialise has to run first, because it sets the path that the other calls
 * use. The free functions at the end forward to a single process-wide Store.
 */
#include "usercontextservice/auth/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "kit/tomlutil/tomlutil.hpp"
#include "usercontextservice/storeutil/storeutil.hpp"

namespace usercontextservice::auth {

namespace {

// Read and write for the owner alone. It is applied when the file is written and again when an
// existing file turns out to have another mode.
constexpr unsigned kFileMode = 0600;

// The size check comes first so that b can be indexed with a's positions. The casts are needed
// because tolower is undefined for negative values, which a plain char can hold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Relies on the JSON serialiser throwing for a string that is not valid UTF-8; the text it makes
// is thrown away. A key with the byte 0xFF gives false, an empty key gives true.
bool ValidUTF8(const std::string& s) {
  try {
    (void)kit::jsonutil::Text(nlohmann::json(s));
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// An empty map still yields the "[tokens]" line, which DecodeAuthFile reads back as an empty map.
// Values are expected in their protected form already.
std::string EncodeAuthFile(const TokenMap& stored) {
  std::string out = "[tokens]\n";
  for (const auto& [key, value] : stored) {
    out += "  " + kit::tomlutil::Key(key) + " = " + kit::tomlutil::QuoteString(value) + "\n";
  }
  return out;
}

// A value of the wrong type fails the whole decode instead of being skipped: SaveToken writes the
// file anew from this map, so a skipped entry would be lost with the next save.
kit::Result<TokenMap> DecodeAuthFile(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return kit::Errorf("toml: %s (line %d, column %d)", std::string(e.description()), e.source().begin.line,
                       e.source().begin.column);
  }
  const toml::node* tokens = root.get("tokens");
  // Runs only if there is no exact "tokens", and accepts another case such as "[Tokens]". If both
  // are present the exact one wins. The keys inside the table remain case-sensitive.
  for (auto it = root.begin(); !tokens && it != root.end(); ++it) {
    if (EqualFold(it->first.str(), "tokens")) tokens = &it->second;
  }
  TokenMap out;
  // A file without the table, an empty one included, counts as holding no tokens and is not an
  // error.
  if (!tokens) return out;
  const toml::table* table = tokens->as_table();
  if (!table) return kit::Error::New("toml: tokens is not a table");
  for (const auto& [key, value] : *table) {
    const auto* text = value.as_string();
    if (!text) return kit::Errorf("toml: tokens.%s is not a string", std::string(key.str()));
    out[std::string(key.str())] = text->get();
  }
  return out;
}

Store::Store(std::shared_ptr<dataprotection::Protector> protector) : protector_(std::move(protector)) {}

std::string Store::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

// A failure to create the file is logged, not returned. The next read tries to create it again.
void Store::Initialise(const std::string& userAppDir) {
  std::lock_guard lock(mu_);
  path_ = (std::filesystem::path(userAppDir) / FileName).string();
  createNewAuthFileIfMissing();
}

// The caller holds mu_. The mutex is not recursive, so this and the two file helpers below must
// not lock it themselves.
void Store::createNewAuthFileIfMissing() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // A file an older version left with an exec bit or others' rights gets the file's mode.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0777) != kFileMode && ::chmod(path_.c_str(), kFileMode) != 0) {
      kit::log::WithError(kit::PathError("chmod", path_, errno)).Error("Auth: failed to set the file's mode");
    }
    return;
  }
  // Any other failure, such as a folder that may not be searched, is no proof that the file is
  // missing, so nothing is written and the read that follows reports the error.
  if (errno != ENOENT) return;
  kit::log::WithFields("path", path_).Info("Auth: creating auth file");
  if (kit::Error err = saveAuthDataToFile({})) {
    kit::log::WithError(err).Error("Auth: failed to create file during initialisation.");
  }
}

kit::Result<TokenMap> Store::readAuthDataFromFile() {
  // A file that was deleted while the program runs is made again here, so it reads as empty
  // instead of failing.
  createNewAuthFileIfMissing();
  auto fail = [&](const kit::Error& cause) -> kit::Result<TokenMap> {
    return kit::Errorf("failed to load %s. error: %v: %w", path_, cause, cause);
  };
  auto file = kit::File::Open(path_, O_RDONLY | O_CLOEXEC);
  if (file.err) return fail(file.err);
  auto text = kit::ReadAll(*file.value);
  if (text.err) return fail(text.err);
  auto stored = DecodeAuthFile(text.value);
  if (stored.err) return fail(stored.err);
  TokenMap tokens;
  for (auto& [key, value] : stored.value) tokens[key] = dataprotection::UnprotectText(*protector_, value);
  return tokens;
}

// Protects all the tokens before it touches the file: if one of them fails, the function returns
// with the stored file as it was.
kit::Error Store::saveAuthDataToFile(const TokenMap& tokens) {
  TokenMap stored;
  for (const auto& [key, token] : tokens) {
    auto value = dataprotection::ProtectText(*protector_, token);
    if (value.err) return kit::Errorf("failed to save auth data to %s: %w", path_, value.err);
    stored[key] = std::move(value.value);
  }
  if (kit::Error err = storeutil::ReplaceFile(path_, EncodeAuthFile(stored), kFileMode)) {
    return kit::Errorf("failed to save auth data to %s: %w", path_, err);
  }
  return {};
}

// A read failure and an unknown key both give an empty result, and only the log tells them apart.
// A token that was stored as an empty string still counts as found.
TokenResult Store::GetToken(const std::string& key) {
  kit::log::WithFields("key", key).Debug("Getting token...");
  std::lock_guard lock(mu_);
  auto tokens = readAuthDataFromFile();
  if (tokens.err) {
    kit::log::WithError(tokens.err).Error("GetToken: failed to read auth data file");
    return {};
  }
  auto it = tokens.value.find(key);
  if (it == tokens.value.end()) return {};
  return {it->second, true};
}

kit::Error Store::SaveToken(const std::string& key, const std::string& token) {
  kit::log::WithFields("key", key).Debug("Saving token...");
  // A key the file cannot hold would make every later read of it fail.
  if (!ValidUTF8(key)) return kit::Errorf("failed to save token with key %s: %w", key, ErrKeyNotUTF8);
  std::lock_guard lock(mu_);
  auto tokens = readAuthDataFromFile();
  // Returning here keeps a file that could not be read or decoded from being replaced by one that
  // holds just the new token.
  if (tokens.err) return tokens.err;
  tokens.value[key] = token;
  if (kit::Error err = saveAuthDataToFile(tokens.value)) {
    return kit::Errorf("failed to save token with key %s: %w", key, err);
  }
  return {};
}

kit::Error Store::RemoveToken(const std::string& key) {
  kit::log::WithFields("key", key).Debug("Removing token...");
  std::lock_guard lock(mu_);
  auto tokens = readAuthDataFromFile();
  if (tokens.err) return tokens.err;
  // Erasing an unknown key does nothing, so removing a token twice succeeds; the file is rewritten
  // all the same.
  tokens.value.erase(key);
  if (kit::Error err = saveAuthDataToFile(tokens.value)) {
    return kit::Errorf("failed to save auth data after removing key %s: %w", key, err);
  }
  return {};
}

// Does not read the file first, so it also works when the present content cannot be decoded.
kit::Error Store::Clear() {
  kit::log::Debug("Clearing tokens...");
  std::lock_guard lock(mu_);
  if (kit::Error err = saveAuthDataToFile({})) return kit::Errorf("failed to clear token map: %w", err);
  return {};
}

Store& DefaultStore() {
  // The language runs this initialisation once, even if several threads make the first call
  // together.
  static Store* store = new Store();  // never destroyed: request tasks may still use it at exit
  return *store;
}

void Initialise(const std::string& userAppDir) { DefaultStore().Initialise(userAppDir); }
TokenResult GetToken(const std::string& key) { return DefaultStore().GetToken(key); }
kit::Error SaveToken(const std::string& key, const std::string& token) { return DefaultStore().SaveToken(key, token); }
kit::Error RemoveToken(const std::string& key) { return DefaultStore().RemoveToken(key); }
kit::Error Clear() { return DefaultStore().Clear(); }

}  // namespace usercontextservice::auth
