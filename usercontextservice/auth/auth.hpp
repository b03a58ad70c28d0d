// The user's print tokens: a table from key to token in "auth.toml" in the
// user app directory, each token kept in its protected form.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "usercontextservice/dataprotection/dataprotection.hpp"

namespace usercontextservice::auth {

inline constexpr std::string_view FileName = "auth.toml";

// Keys are case-sensitive and may hold any text that is valid UTF-8.
using TokenMap = std::map<std::string, std::string>;

struct TokenResult {
  std::string token;
  bool found = false;
};

// A key that cannot be written to the file.
inline const kit::Error ErrKeyNotUTF8 = kit::Error::New("key is not valid UTF-8");

// Every operation reads the file again, under one lock held from the read to
// the write. Files are replaced whole, never left half-written.
class Store {
 public:
  explicit Store(std::shared_ptr<dataprotection::Protector> protector = dataprotection::Default());

  // Sets the file to userAppDir/auth.toml and creates it when missing.
  void Initialise(const std::string& userAppDir);
  // A file that cannot be read counts as not found (and is logged).
  TokenResult GetToken(const std::string& key);
  // Adds or replaces the key; fails when the file cannot be read or written.
  kit::Error SaveToken(const std::string& key, const std::string& token);
  // Removing a key that is not stored succeeds (the file is rewritten).
  kit::Error RemoveToken(const std::string& key);
  // Writes an empty table without reading the file first.
  kit::Error Clear();

  std::string Path() const;

 private:
  // The steps, under the store's lock.
  void createNewAuthFileIfMissing();
  kit::Result<TokenMap> readAuthDataFromFile();
  kit::Error saveAuthDataToFile(const TokenMap& tokens);

  const std::shared_ptr<dataprotection::Protector> protector_;
  mutable std::mutex mu_;
  std::string path_;
};

// The file's text for a table whose values are already in their stored form:
// "[tokens]", then one `key = "value"` line per entry in byte order of the keys,
// indented by two blanks; keys of letters, digits, "_" and "-" bare, others quoted.
std::string EncodeAuthFile(const TokenMap& stored);
// The table of any TOML document: "tokens" found without regard to case,
// every value a text; a document without it reads as empty.
kit::Result<TokenMap> DecodeAuthFile(std::string_view text);

// The process-wide store and its operations.
Store& DefaultStore();
void Initialise(const std::string& userAppDir);
TokenResult GetToken(const std::string& key);
kit::Error SaveToken(const std::string& key, const std::string& token);
kit::Error RemoveToken(const std::string& key);
kit::Error Clear();

}  // namespace usercontextservice::auth
