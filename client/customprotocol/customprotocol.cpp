#include "client/customprotocol/customprotocol.hpp"

#include <memory>

#include "client/server/server.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/format.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"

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
  return RegisterCustom(osu::DefaultRegistry(), [] { return osu::Executable(); });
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
