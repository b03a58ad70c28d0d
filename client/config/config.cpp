/*
 * Keeps the client's configuration as one record in memory and as a TOML file under the data
 * folder. Start-up goes through Initialise, which notes the folder, fixes the file path and loads
 * the file, or writes a default one when none exists. Later changes pass through UpdateConfigFile
 * or SaveConfig, which encode the record and write it to that path. The record, path and folder
 * share one lock, which is not recursive, so functions release it before they call others that
 * take it. Readers get copies.
 */
#include "client/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/flag.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/ioutils/storedfile.hpp"
#include "kit/log/log.hpp"
#include "kit/tomlutil/tomlutil.hpp"

namespace client::config {

namespace {

constexpr int kKnownHostPort = 9164;
constexpr mode_t kFileMode = 0660;
constexpr mode_t kDirMode = 0770;
// A configuration is a few KB; a larger file is not one.
constexpr int64_t kMaxFileBytes = 1 << 20;

// Accepted so that a command line carrying it still parses; the setting comes from the file.
[[maybe_unused]] const bool* const strictSSLCheckingFlag = kit::flag::CommandLine().Bool(
    "strictSSLChecking", false, "Enables the endpoints required for the self service interface");

// Written during start-up and read afterwards; the lock keeps tests and late readers safe.
struct State {
  std::shared_mutex mu;
  // Replaced whole by a load or a save; UpdateConfigFile alone changes single fields in place.
  NPClientConfig current;
  // Must be set before SaveConfig runs, which writes to whatever path stands here.
  // InitialiseCustom and CreateDefaultConfigFile set it.
  std::string filePath;
  // Set by Initialise alone; a direct call of InitialiseCustom leaves it as it was.
  std::string dataDir;
};

State& state() {
  static State s;
  return s;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  // An absolute part replaces everything joined before it, so parts after the first have to be
  // relative.
  for (auto part : parts) p /= std::filesystem::path(part);
  return p.lexically_normal().string();
}

std::string ConfigPathFor(const std::string& dataDir) { return Join({dataDir, ConfigDirName, ConfigFileName}); }

// Well-formed UTF-8: no stray continuation byte, overlong form, surrogate or
// code point above U+10FFFF. The file's reader refuses anything else.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. Bytes 80 to BF
    // are continuation bytes and cannot start a character, so they reach the final refusal.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n and must lie inside the text. A lone C3 at the end
    // gives 0 + 1 >= 1 and is refused.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte forms need no check for overlong encoding, since their lead byte starts at C2. E0
    // 80 80 passes the byte checks but comes to 0, below 0x800, and is refused here.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A server host as it comes from the command line, before it reaches the record.
kit::Error CheckServerHost(const std::string& host) {
  if (!ValidUTF8(host)) return kit::Errorf("the server host %q is not UTF-8 text", host);
  return {};
}

std::string GenerateKnownHostBaseURL(const std::string& host) {
  if (host.empty()) return "";
  return kit::Sprintf("%s://%s:%d", "https", host, kKnownHostPort);
}

void SetFilePath(std::string path) {
  std::unique_lock lock(state().mu);
  state().filePath = std::move(path);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

const toml::node* FindKey(const toml::table& table, std::string_view name) {
  // The exact spelling wins when a table holds the same name in several cases; otherwise a key
  // that differs in case alone is accepted.
  if (const toml::node* exact = table.get(name)) return exact;
  for (const auto& [key, node] : table) {
    if (kit::jsonutil::EqualFold(key.str(), name)) return &node;
  }
  return nullptr;
}

std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    // What remains for a parsed value is a date, a time or both, which share one name in the
    // message.
    default:
      return "datetime";
  }
}

kit::Error Mismatch(const toml::node& node, std::string_view key, std::string_view want) {
  return kit::Errorf("toml: line %d (last key %q): incompatible types: TOML value has type %s; destination has type %s",
                     static_cast<int>(node.source().begin.line), key, TypeName(node), want);
}

kit::Error ReadText(const toml::table& table, std::string_view name, std::string& out) {
  const toml::node* node = FindKey(table, name);
  // A missing key is no error and leaves out untouched, so the caller's initial value stands.
  // ReadSwitch works the same way; in both, a value of another type is refused and not converted.
  if (!node) return {};
  if (!node->is_string()) return Mismatch(*node, name, "string");
  out = node->as_string()->get();
  return {};
}

kit::Error ReadSwitch(const toml::table& table, std::string_view name, bool& out) {
  const toml::node* node = FindKey(table, name);
  if (!node) return {};
  if (!node->is_boolean()) return Mismatch(*node, name, "bool");
  out = node->as_boolean()->get();
  return {};
}

// Reads the whole file; notExist is set when the file (or its folder) does not exist.
kit::Result<std::string> ReadFile(const std::string& path, bool& notExist) {
  auto text = kit::ioutils::ReadStoredFile(path, kMaxFileBytes);
  // Set on every call, to false as well, so the caller can tell a missing file from one that
  // exists but could not be read.
  notExist = text.err.Is(kit::ioutils::MissingFile());
  return text;
}

kit::Error MkdirAll(const std::string& dir, mode_t mode) {
  std::string path;
  for (const auto& part : std::filesystem::path(dir)) {
    path = (std::filesystem::path(path) / part).string();
    // EEXIST is expected for the leading folders, and it also covers another caller creating the
    // same folder in between. It is reported for plain files too, which is why the finished path
    // is checked below.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return kit::PathError("mkdir", path, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return kit::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return kit::PathError("mkdir", dir, ENOTDIR);
  return {};
}

kit::Error WriteFile(const std::string& path, const std::string& text) {
  // The mode counts just when the file is created, and the umask narrows it; an existing file
  // keeps its permissions. O_TRUNC drops the old text, so a shorter configuration leaves no tail
  // behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return kit::Errorf("config: failed to open file while trying to save config, error: %w",
                       kit::PathError("open", path, errno));
  }
  kit::File file(fd, path);
  auto written = file.Write(text);
  file.Close();  // a failure to close is not reported
  return written.err;
}

}  // namespace

std::string CloudPrintConfig::String() const {
  return kit::Sprintf("DisableHost:%t, DisableTURN: %t, DisableSTUN: %t", DisableHost, DisableTURN, DisableSTUN);
}

std::string NPClientConfig::String() const {
  return kit::Sprintf("{KnownHostBaseURL: %s, StrictSSLCheckingEnabled: %t, CloudPrintConfig: %s}", KnownHostBaseURL,
                      StrictSSLCheckingEnabled, CloudPrint.String());
}

// The qualifier is needed: inside the class the plain name means this method, which would then
// call itself without end.
std::string NPClientConfig::GetTempDirectory() const { return config::GetTempDirectory(); }

NPClientConfig DefaultConfig() {
  NPClientConfig cfg;
  cfg.UseStandardDriverPath = true;
  return cfg;
}

std::string Encode(const NPClientConfig& cfg) {
  std::string out;
  out += "ForceCloudPrintLink = " + kit::tomlutil::QuoteString(cfg.ForceCloudPrintLink) + "\n";
  out += "KnownHostBaseURL = " + kit::tomlutil::QuoteString(cfg.KnownHostBaseURL) + "\n";
  out += std::string("StrictSSLCheckingEnabled = ") + Bool(cfg.StrictSSLCheckingEnabled) + "\n";
  out += std::string("UseStandardDriverPath = ") + Bool(cfg.UseStandardDriverPath) + "\n";
  // In TOML the keys after a table header belong to that table, so all top-level keys have to be
  // written before this line. The indent below it is for looks only.
  out += "\n[CloudPrint]\n";
  out += std::string("  DisableHost = ") + Bool(cfg.CloudPrint.DisableHost) + "\n";
  out += std::string("  DisableTURN = ") + Bool(cfg.CloudPrint.DisableTURN) + "\n";
  out += std::string("  DisableSTUN = ") + Bool(cfg.CloudPrint.DisableSTUN) + "\n";
  return out;
}

kit::Result<NPClientConfig> Decode(std::string_view text, std::string_view sourcePath) {
  toml::table root;
  // The parser reports bad syntax by throwing; it is turned into an error value here, so callers
  // see one kind of failure.
  try {
    root = toml::parse(text, sourcePath);
  } catch (const toml::parse_error& e) {
    return kit::Errorf("toml: line %d: %s", static_cast<int>(e.source().begin.line), e.description());
  }
  // Starts from the type's own initial values and not from DefaultConfig, so those are what a key
  // absent from the file keeps.
  NPClientConfig cfg;
  kit::Error err;
  // Each read is skipped once one has failed, so the first mismatch in this order is the one
  // reported.
  if (!err) err = ReadText(root, "ForceCloudPrintLink", cfg.ForceCloudPrintLink);
  if (!err) err = ReadText(root, "KnownHostBaseURL", cfg.KnownHostBaseURL);
  if (!err) err = ReadSwitch(root, "StrictSSLCheckingEnabled", cfg.StrictSSLCheckingEnabled);
  if (!err) err = ReadSwitch(root, "UseStandardDriverPath", cfg.UseStandardDriverPath);
  if (err) return err;
  // The whole table may be absent, which leaves its three switches at their initial values.
  if (const toml::node* node = FindKey(root, "CloudPrint")) {
    if (!node->is_table()) return Mismatch(*node, "CloudPrint", "CloudPrintConfig");
    const toml::table& table = *node->as_table();
    if (!err) err = ReadSwitch(table, "DisableHost", cfg.CloudPrint.DisableHost);
    if (!err) err = ReadSwitch(table, "DisableTURN", cfg.CloudPrint.DisableTURN);
    if (!err) err = ReadSwitch(table, "DisableSTUN", cfg.CloudPrint.DisableSTUN);
    if (err) return err;
  }
  return cfg;
}

kit::Error Initialise(const std::string& dataDir) {
  {
    // The lock is held for this block only, because InitialiseCustom takes the same mutex again
    // and would otherwise block on itself.
    std::unique_lock lock(state().mu);
    state().dataDir = dataDir;
  }
  return InitialiseCustom(dataDir);
}

kit::Error InitialiseCustom(const std::string& dataDir) {
  std::string path = ConfigPathFor(dataDir);
  SetFilePath(path);
  kit::log::WithFields("configFilePath", path).Info("Loading configuration...");

  bool notExist = false;
  auto text = ReadFile(path, notExist);
  // A failed read is passed on as a failed decode, so one check below covers both, and notExist
  // decides afterwards whether the failure is fatal.
  kit::Result<NPClientConfig> decoded = text.err ? kit::Result<NPClientConfig>(text.err) : Decode(text.value, path);
  if (!decoded.err) {
    {
      std::unique_lock lock(state().mu);
      state().current = decoded.value;
    }
    kit::log::WithFields("configFilePath", path).Debug("Existing configuration found and loaded.");
    return {};
  }
  // Only a missing file is replaced by the default. One that is unreadable or malformed is left as
  // it is and stops the start with an error.
  if (notExist) {
    kit::log::WithFields("configFilePath", path).Info("Config file does not exist, creating default...");
    if (kit::Error err = CreateDefaultConfigFile(dataDir, "", false)) {
      return kit::Errorf("failed to create default config file %s. error: %w", path, err);
    }
    return {};
  }
  return kit::Errorf("failed to load config file %s. error: %w", path,
                     kit::Errorf("failed to decode file %s, error: %w", path, decoded.err));
}

kit::Error CreateDefaultConfigFile(const std::string& dataDir, const std::string& serverHost, bool strictSSL) {
  std::string path = ConfigPathFor(dataDir);
  SetFilePath(path);
  // Checked before anything is written, so a refused host leaves file and record alone, though the
  // path has been set by then.
  if (kit::Error err = CheckServerHost(serverHost)) {
    return kit::Errorf("failed to create configuration file %s, error:%w", path, err);
  }
  NPClientConfig cfg = DefaultConfig();
  cfg.StrictSSLCheckingEnabled = strictSSL;
  cfg.KnownHostBaseURL = GenerateKnownHostBaseURL(serverHost);
  if (kit::Error err = SaveConfig(cfg))
    return kit::Errorf("failed to create configuration file %s, error:%w", path, err);
  return {};
}

kit::Error UpdateConfigFile(const std::string& serverHost, bool strictSSL) {
  // Refused before the record changes: a saved host that is not UTF-8 would make the next start fail.
  if (kit::Error err = CheckServerHost(serverHost)) {
    return kit::Errorf("failed to update configuration file %s, error:%w", ConfigFilePath(), err);
  }
  // The changed record is copied out so that it can be saved after the lock is released;
  // SaveConfig takes that lock itself. Settings other than these two keep their current values.
  NPClientConfig cfg;
  {
    std::unique_lock lock(state().mu);
    state().current.StrictSSLCheckingEnabled = strictSSL;
    state().current.KnownHostBaseURL = GenerateKnownHostBaseURL(serverHost);
    cfg = state().current;
  }
  if (kit::Error err = SaveConfig(cfg)) {
    return kit::Errorf("failed to update configuration file %s, error:%w", ConfigFilePath(), err);
  }
  return {};
}

kit::Error SaveConfig(const NPClientConfig& cfg) {
  std::string path = ConfigFilePath();
  kit::log::WithFields("configFilePath", path).Info("Saving configuration...");
  // Both free texts are checked before the folder or the file is touched, so a refused value
  // leaves the existing file whole.
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"ForceCloudPrintLink", cfg.ForceCloudPrintLink},
                                   {"KnownHostBaseURL", cfg.KnownHostBaseURL}}) {
    if (!ValidUTF8(value)) {
      return kit::Errorf("failed to write config into file %s. error: %w", path,
                         kit::Errorf("the value of %s is not UTF-8 text", key));
    }
  }

  std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat st {};
  // Only a missing folder is created here. Any other trouble with it comes to light when the file
  // is opened, and a path without a folder part skips the step.
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    kit::log::WithFields("configDirPath", dir).Info("Creating config directory...");
    if (kit::Error err = MkdirAll(dir, kDirMode)) {
      return kit::Errorf("failed to create/open config directory: \"%s\". error: %w", dir, err);
    }
  }
  if (kit::Error err = WriteFile(path, Encode(cfg))) {
    return kit::Errorf("failed to write config into file %s. error: %w", path, err);
  }
  std::unique_lock lock(state().mu);
  // Reached only after the file was written, so a configuration handed in by a caller does not
  // become current when its write fails.
  state().current = cfg;
  return {};
}

NPClientConfig Current() {
  std::shared_lock lock(state().mu);
  return state().current;
}

std::string ConfigFilePath() {
  std::shared_lock lock(state().mu);
  return state().filePath;
}

std::string GetDriversDir() {
  std::shared_lock lock(state().mu);
  // Before Initialise has run the data folder is empty, and the result is the relative path
  // "drivers".
  return Join({state().dataDir, "drivers"});
}

std::string GetTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // TMPDIR set to an empty text counts as not set. The value is read on each call, so a change in
  // the environment shows at once.
  return dir && *dir ? dir : "/tmp";
}

}  // namespace client::config
