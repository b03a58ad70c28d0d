/*
 * Makes the operating system start the client for links of its URL scheme, and hands such a link
 * on to the client service that is already running. Registration writes the registry keys first
 * and, on platforms other than Windows, then a desktop entry and the default handler in the
 * applications folder. Repeating it replaces the earlier values, so it can run at every start. The
 * hand-off is a single HTTP POST to a loopback address and succeeds only when the service answers
 * 200. Nothing is kept in memory between calls; failures come back as errors that name the step.
 */
#include "client/customprotocol/customprotocol.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/server/server.hpp"
#include "kit/base/format.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace client::customprotocol {

namespace osu = kit::osutils;

namespace {

// Closes the key on every way out of the registration.
struct KeyCloser {
  // Refers to the pointer inside the CreateKey result, so the closer must be declared after that
  // result: locals are destroyed in reverse order, and the key is closed while its owner still
  // exists.
  std::unique_ptr<osu::RegistryKey>& key;
  ~KeyCloser() {
    if (key) (void)key->Close();
  }
};

}  // namespace

// Replaces the file name and keeps the folder: on Linux "/opt/nimbra/bin/renamed-client" gives
// "/opt/nimbra/bin/nimbra-print-client". Either kind of separator ends the folder, and a bare name
// gives the current folder ".".
std::string ProgramPath(std::string_view executable) {
  auto sep = executable.find_last_of("/\\");
  std::string folder(sep == std::string_view::npos ? "." : executable.substr(0, sep));
  return folder + PathSeparator + std::string(ProgramFileName);
}

kit::Error Register() {
  kit::log::Info("initialising protocol handler");
  // When the registry step fails, the desktop files are not touched.
  if (kit::Error err = RegisterCustom(osu::DefaultRegistry(), [] { return osu::Executable(); })) return err;
#ifndef _WIN32
  auto executable = osu::Executable();
  if (executable.err) return kit::Errorf("failed to find os directory %v", executable.err);
  return RegisterDesktop(ProgramPath(executable.value));
#else
  return {};
#endif
}

// Works in two passes whose order matters, because the second must also double the backslashes
// added by the first. The path /opt/a$b first becomes "/opt/a\$b" with its quotes and then
// "/opt/a\\$b". A percent sign alone does not cause quoting: /opt/100% becomes /opt/100%%.
std::string ExecArgument(std::string_view arg) {
  // Reserved characters make the argument a quoted one; inside the quotes ",
  // `, $ and \ take a backslash.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted as well, since it would otherwise vanish from the command line.
  if (arg.find_first_of(reserved) == std::string_view::npos && !arg.empty()) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Then the rules of every value of the file: a backslash doubled, a
  // percent sign (a field code) doubled.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// The doubled percent sign before u is for Sprintf and leaves the field code %u in the text.
// Percent signs of the program path are doubled by ExecArgument, so they cannot be taken for field
// codes.
std::string DesktopEntry(const std::string& programPath) {
  const std::string folder = std::filesystem::path(programPath).parent_path().string();
  // The link as an argument of its own after the flag: xdg-open's generic
  // launcher replaces a field code only where it stands alone.
  return kit::Sprintf(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Nimbra Print\n"
      "Comment=Opens Nimbra Print links\n"
      "Exec=%s --url %%u\n"
      "Icon=%s/desktop.ico\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=%s;\n",
      ExecArgument(programPath), folder, SchemeMimeType);
}

// Only the first folder of the variable counts. "/opt/x/share/:/usr/share" gives
// "/opt/x/share/applications", while "share:/usr/share" falls back to /usr/local/share although an
// absolute folder follows.
std::string SystemApplicationsDir() {
  std::string first;
  if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs)
    first = std::string_view(dirs).substr(0, std::string_view(dirs).find(':'));
  // The base directory rules take absolute paths only.
  if (first.empty() || first[0] != '/') first = "/usr/local/share";
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  return first + "/applications";
}

// Copies the list line by line, puts the new default right below the group's header and leaves out
// older defaults of the same type in that group. Running it on its own result gives the same text,
// which lets RegisterDesktop skip a needless write.
std::string WithDefaultApplication(std::string_view list, std::string_view mimeType, std::string_view entry) {
  constexpr std::string_view group = "[Default Applications]";
  const std::string line = std::string(mimeType) + "=" + std::string(entry);
  // Trimmed text serves for comparing only; kept lines are copied with their blanks. Dropping a
  // final carriage return lets headers in files with Windows line ends match.
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  std::string out;
  bool inGroup = false, written = false;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    std::string_view l = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A last line without a newline ends the loop here, and it gains one when copied.
    at = end == std::string_view::npos ? list.size() : end + 1;
    std::string_view t = trim(l);
    if (!t.empty() && t.front() == '[') {
      // Any header line opens or ends the group, so the same key under another group, such as
      // [Removed Associations], is kept.
      inGroup = t == group;
    } else if (inGroup && !t.empty() && t.front() != '#') {
      auto eq = t.find('=');
      // An older default of the scheme gives way to the new one.
      if (eq != std::string_view::npos && trim(t.substr(0, eq)) == mimeType) continue;
    }
    out.append(l);
    out += '\n';
    // True on the header line itself only. The flag keeps a second group of the same name from
    // getting the default again.
    if (inGroup && t == group && !written) {
      out.append(line).append("\n");
      written = true;
    }
  }
  // Without such a group one is appended, set off by a blank line unless the text is empty or
  // already ends with one.
  if (!written) {
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    out.append(group).append("\n").append(line).append("\n");
  }
  return out;
}

kit::Error RegisterDesktop(const std::string& programPath, const DesktopOptions& options) {
  const std::string folder = options.applicationsDir.empty() ? SystemApplicationsDir() : options.applicationsDir;
  const std::string path = folder + "/" + std::string(DesktopFileName);
  std::error_code ec;
  // Has to be asked before MkdirAll, after which the folder exists either way. A folder that was
  // already there keeps its permissions.
  const bool made = !std::filesystem::exists(folder, ec);
  if (kit::Error err = osu::standin::MkdirAll(folder)) {
    return kit::Errorf("failed to write desktop entry %s, error %v", path, err);
  }
  // Every user's xdg-open reads the folder, whatever the service's umask.
  if (made) (void)::chmod(folder.c_str(), 0755);
  // The entry is written before the list, so a failure here does not leave a new default that
  // names an entry never written.
  if (kit::Error err = osu::standin::WriteFileAtomic(path, DesktopEntry(programPath), 0644)) {
    return kit::Errorf("failed to write desktop entry %s, error %v", path, err);
  }
  kit::log::WithFields("desktopEntry", path).Debug("Registering desktop entry...");

  const std::string defaults = folder + "/" + std::string(DefaultsFileName);
  std::string list;
  if (std::filesystem::exists(defaults, ec)) {
    auto old = osu::standin::ReadFile(defaults);
    // A list that exists but cannot be read stops the registration; going on with an empty text
    // would replace the other lines in it.
    if (old.err) return kit::Errorf("failed to read default applications %s, error %v", defaults, old.err);
    list = std::move(old.value);
  }
  std::string updated = WithDefaultApplication(list, SchemeMimeType, DesktopFileName);
  if (updated != list) {
    if (kit::Error err = osu::standin::WriteFileAtomic(defaults, updated, 0644)) {
      return kit::Errorf("failed to write default applications %s, error %v", defaults, err);
    }
  }
  return {};
}

// Writes the three keys in turn and returns at the first failure; keys and values already written
// stay.
kit::Error RegisterCustom(osu::Registry& registry, const std::function<kit::Result<std::string>()>& executablePath) {
  const auto root = osu::RegistryRoot::ClassesRoot;
  const auto write = osu::RegistryAccess::Write;

  auto scheme = registry.CreateKey(root, Scheme, write);
  if (scheme.err) return kit::Errorf("failed to write registry, error %v", scheme.err);
  KeyCloser closeScheme{scheme.value};
  // Windows takes the presence of this value as the mark of a URL scheme, so it is needed although
  // it is empty.
  if (kit::Error err = scheme.value->SetStringValue("URL Protocol", "")) {
    return kit::Errorf("failed to write string name %s, error %v", "URL Protocol", err);
  }
  // An empty name addresses the key's default value.
  if (kit::Error err = scheme.value->SetStringValue("", SchemeDescription)) {
    return kit::Errorf("failed to write string value  %s, error %v", SchemeDescription, err);
  }
  if (kit::Error err = scheme.value->SetDWordValue("UseOriginalUrlEncoding", 1)) {
    return kit::Errorf("failed to write string name %s, error %v", "UseOriginalUrlEncoding", err);
  }

  auto icon = registry.CreateKey(root, DefaultIconKey, write);
  if (icon.err) return kit::Errorf("failed to create key %s", DefaultIconKey);
  KeyCloser closeIcon{icon.value};
  auto executable = executablePath();
  if (executable.err) return kit::Errorf("failed to find os directory %v", executable.err);
  kit::log::WithFields("ex", executable.value).Debug("Registering client executable...");
  std::string appPath = ProgramPath(executable.value);
  // The quotes hold the path alone; the icon index stands after them.
  if (kit::Error err = icon.value->SetStringValue("", "\"" + appPath + "\",1")) {
    return kit::Errorf("failed set appPath %s, error %v", appPath, err);
  }

  auto command = registry.CreateKey(root, CommandKey, write);
  if (command.err) return kit::Errorf("failed to create key %s", CommandKey);
  KeyCloser closeCommand{command.value};
  // Program and argument are quoted separately, so a folder with blanks stays one path. The shell
  // puts the link in place of %1.
  if (kit::Error err = command.value->SetStringValue("", "\"" + appPath + "\" \"--url=%1\"")) {
    return kit::Errorf("failed set appPath %s on keypath %s, error %v", appPath, CommandKey, err);
  }
  return {};
}

kit::Error URLEntered(const std::string& link) { return URLEnteredCustom(std::string(ParseURLAddress), link); }

kit::Error URLEnteredCustom(const std::string& parseURLAddress, const std::string& link) {
  // The JSON encoder escapes quotes and backslashes, so a link cannot break the body.
  std::string body = kit::jsonutil::Dump(server::ToJSON(server::URLParseRequest{link}));
  auto req = kit::httputils::NewRequest(kit::Context::Background(), "POST", parseURLAddress);
  if (req.err) return kit::Errorf("failed to send parseurl %v", req.err);
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(std::move(body));
  // A direct connection: a proxy must never see the loopback address.
  kit::httputils::HttpClient client;
  client.Transport = std::make_shared<kit::httputils::Transport>(kit::httputils::TransportConfig{});
  auto resp = client.Do(req.value);
  if (resp.err) return kit::Errorf("failed to send parseurl %v", resp.err);
  kit::httputils::DrainAndClose(resp.value);
  // Other success codes, such as 204, count as failures too.
  if (resp.value.StatusCode != 200)
    return kit::Errorf("failed to send parseurl, status code %d", resp.value.StatusCode);
  return {};
}

}  // namespace client::customprotocol
