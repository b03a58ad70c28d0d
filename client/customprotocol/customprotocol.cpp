#include "client/customprotocol/customprotocol.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/server/server.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/format.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"
#include "kit/osutils/process.hpp"
#include "kit/osutils/standin/standin.hpp"

extern char** environ;

namespace client::customprotocol {

namespace osu = kit::osutils;

namespace {

// Closes the key on every way out of the registration.
struct KeyCloser {
  std::unique_ptr<osu::RegistryKey>& key;
  ~KeyCloser() {
    if (key) (void)key->Close();
  }
};

}  // namespace

std::string ProgramPath(std::string_view executable) {
  auto sep = executable.find_last_of("/\\");
  std::string folder(sep == std::string_view::npos ? "." : executable.substr(0, sep));
  return folder + PathSeparator + std::string(ProgramFileName);
}

kit::Error Register() {
  kit::log::Info("initialising protocol handler");
  if (kit::Error err = RegisterCustom(osu::DefaultRegistry(), [] { return osu::Executable(); })) return err;
#ifndef _WIN32
  auto executable = osu::Executable();
  if (executable.err) return kit::Errorf("failed to find os directory %v", executable.err);
  return RegisterDesktop(ProgramPath(executable.value));
#else
  return {};
#endif
}

std::string ExecArgument(std::string_view arg) {
  // Reserved characters make the argument a quoted one; inside the quotes ",
  // `, $ and \ take a backslash.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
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

kit::Error RegisterDesktop(const std::string& programPath, const DesktopOptions& options) {
  std::string dataHome = options.dataHome;
  if (dataHome.empty()) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) {
      dataHome = xdg;
    } else if (home && *home) {
      dataHome = std::string(home) + "/.local/share";
    } else {
      return kit::Error::New("failed to write desktop entry: neither XDG_DATA_HOME nor HOME is set");
    }
  }
  const std::string folder = dataHome + "/applications";
  const std::string path = folder + "/" + std::string(DesktopFileName);
  if (kit::Error err = osu::standin::MkdirAll(folder)) {
    return kit::Errorf("failed to write desktop entry %s, error %v", path, err);
  }
  if (kit::Error err = osu::standin::WriteFileAtomic(path, DesktopEntry(programPath))) {
    return kit::Errorf("failed to write desktop entry %s, error %v", path, err);
  }
  kit::log::WithFields("desktopEntry", path).Debug("Registering desktop entry...");

  osu::ProcessSpec spec{.program = options.xdgMime,
                        .args = {"default", std::string(DesktopFileName), std::string(SchemeMimeType)}};
  // xdg-mime looks for the entry where this process's environment says.
  if (!options.dataHome.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_DATA_HOME=" + options.dataHome);
    spec.env = std::move(env);
  }
  auto run = osu::RunProcess(kit::Context::Background(), spec, options.limit);
  if (run.err) {
    kit::log::WithFields("program", options.xdgMime)
        .WithError(run.err)
        .Warn("the desktop entry is not the link handler: xdg-mime did not run");
  } else if (run.value.exitCode != 0) {
    kit::log::WithFields("program", options.xdgMime, "exitCode", run.value.exitCode, "output", run.value.output)
        .Warn("the desktop entry is not the link handler: xdg-mime failed");
  }
  return {};
}

kit::Error RegisterCustom(osu::Registry& registry, const std::function<kit::Result<std::string>()>& executablePath) {
  const auto root = osu::RegistryRoot::ClassesRoot;
  const auto write = osu::RegistryAccess::Write;

  auto scheme = registry.CreateKey(root, Scheme, write);
  if (scheme.err) return kit::Errorf("failed to write registry, error %v", scheme.err);
  KeyCloser closeScheme{scheme.value};
  if (kit::Error err = scheme.value->SetStringValue("URL Protocol", "")) {
    return kit::Errorf("failed to write string name %s, error %v", "URL Protocol", err);
  }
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
  if (kit::Error err = icon.value->SetStringValue("", "\"" + appPath + "\",1")) {
    return kit::Errorf("failed set appPath %s, error %v", appPath, err);
  }

  auto command = registry.CreateKey(root, CommandKey, write);
  if (command.err) return kit::Errorf("failed to create key %s", CommandKey);
  KeyCloser closeCommand{command.value};
  if (kit::Error err = command.value->SetStringValue("", "\"" + appPath + "\" \"--url=%1\"")) {
    return kit::Errorf("failed set appPath %s on keypath %s, error %v", appPath, CommandKey, err);
  }
  return {};
}

kit::Error URLEntered(const std::string& link) { return URLEnteredCustom(std::string(ParseURLAddress), link); }

kit::Error URLEnteredCustom(const std::string& parseURLAddress, const std::string& link) {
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
  if (resp.value.StatusCode != 200)
    return kit::Errorf("failed to send parseurl, status code %d", resp.value.StatusCode);
  return {};
}

}  // namespace client::customprotocol
