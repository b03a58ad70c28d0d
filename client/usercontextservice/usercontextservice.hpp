// The client service's view of the user context service: the interface, its
// HTTP implementation, and starting and stopping that program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/config.hpp"
#include "client/entity/printerdef.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/usercontextservice/clientinfo.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/retry.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/osutils/osutils.hpp"

namespace client::usercontextservice {

using namespace std::chrono_literals;
using Link = nimbra::cloudprint::cloudprintlink::Link;
using Links = nimbra::cloudprint::cloudprintlink::Links;

inline constexpr std::string_view DefaultBaseURL = "http://127.0.0.1:9165";

// The user context service's program, in the folder of our own executable.
#ifdef _WIN32
inline constexpr std::string_view ProgramName = "nimbra-print-user-context-service.exe";
#else
inline constexpr std::string_view ProgramName = "nimbra-print-user-context-service";
#endif

// The key under which GetToken reads when none is given.
inline constexpr std::string_view DefaultTokenKey = "zentrelAuthCookie";

inline const kit::Error ErrUnauthorised = kit::Error::New(
    "received 401 from usercontextservice. The internal key sent by this client does not match the one expected by "
    "usercontextservice.");

// Wrapped by OpenAuthPrompt's error when a dialog is open already (409).
inline const kit::Error ErrAuthPromptAlreadyOpen = kit::Error::New("the dialog window is already open");

// How a sign-in dialog ended, as the user context service saw it.
inline constexpr std::string_view DialogDeclined = "declined";  // the person closed it by itself
inline constexpr std::string_view DialogClosed = "closed";      // closed on request
// It ran and broke before the person answered: a signal, a crash, its display lost.
inline constexpr std::string_view DialogFailed = "failed";
inline constexpr std::string_view DialogUnavailable = "unavailable";  // it could not be shown at all

// The sign-in dialogs of the user context service: the last one started
// (numbered from 1 in the run of that program), whether it is open, and how
// the last one that ended did.
struct AuthPromptState {
  bool open = false;
  int64_t dialog = 0;
  struct Ended {
    int64_t dialog = 0;
    std::string outcome;  // DialogDeclined, DialogClosed, DialogFailed or DialogUnavailable
    std::string error;    // what made it fail
  };
  std::optional<Ended> ended;
};

// A saved token and whether the user context service holds one for the key.
struct TokenResult {
  std::string token;
  bool found = false;
};

class UserContextService {
 public:
  virtual ~UserContextService() = default;
  virtual kit::Error AddCloudPrintLinks(const std::vector<Link>& links) = 0;
  virtual kit::Error CloseAuthPrompt() = 0;
  virtual kit::Result<ClientInfo> GetClientInfo() = 0;
  virtual kit::Result<Links> GetCloudPrintLinks() = 0;
  virtual kit::Result<entity::PrinterList> GetInstalledPrinters() = 0;
  // Any failure reads as no token found (and is logged).
  virtual TokenResult GetToken(const std::string& key) = 0;
  virtual kit::Error Notify(const std::string& title, const std::string& message) = 0;
  virtual kit::Error OpenAuthPrompt(const std::string& loginPageURL) = 0;
  virtual kit::Error OpenURLFromBrowser(const std::string& url) = 0;
  virtual kit::Error RemoveToken(const std::string& key) = 0;
  // The program's exit code (-1 when there is none) and an error.
  virtual kit::Result<int> RunCommand(const std::string& cmd, const std::vector<std::string>& args,
                                      int timeoutMins) = 0;
  virtual kit::Error SaveInstalledPrinters(const entity::PrinterList& printers) = 0;
  virtual kit::Error SaveToken(const std::string& key, const std::string& token) = 0;
  // Probes the program, launches it in the active session when it does not
  // answer (or answers as another user than the active session's, which is
  // stopped first), and gives the client information.
  virtual kit::Result<ClientInfo> Start() = 0;
  // Start for a program that went away: when it does not answer, launches it
  // once in the active session and waits for it a bounded time; an error
  // when it still does not answer. Never waits for a logon.
  virtual kit::Result<ClientInfo> StartAgain() = 0;
  // Asks the program to exit and waits until its port refuses connections.
  virtual kit::Error Stop() = 0;
  virtual kit::Error UpdateConfig(const config::NPClientConfig& cfg) = 0;
  // The state of the sign-in dialogs; one attempt, no retries.
  virtual kit::Result<AuthPromptState> GetAuthPromptState() = 0;
};

// The parts of launching the program, each replaceable in tests.
struct Launcher {
  // The active sessions for the log; empty: the session watcher's list.
  std::function<kit::Result<std::vector<kit::osutils::SessionInfo>>()> activeSessions;
  // Our own executable's path; empty: the running program's.
  std::function<kit::Result<std::string>()> executablePath;
  // Starts the program in the active session; empty: StartProcessAsCurrentUser with the stand-in or Windows API.
  std::function<kit::Error(const std::string& path)> startProcess;
  // The user the program must run as, nullopt when unknown; empty: the first
  // active session's user when startProcess is the default, else unknown.
  std::function<std::optional<std::string>()> sessionUser;
};

struct Options {
  // The API's base address, without a closing slash.
  std::string baseURL = std::string(DefaultBaseURL);
  // All attempts of one API call; the start-up wait gets five times as much.
  kit::Duration budget = 60s;
  // One exchange (connect, send, answer headers and body), whatever the budget.
  kit::Duration exchangeTimeout = 60s;
  // The pause after a start-up wait that ran out, before probing again.
  kit::Duration waitSleep = 60s;
  // Each connection attempt while Stop waits for the port to close.
  kit::Duration connectLimit = 3s;
  // Between those attempts, and the whole of that wait.
  kit::Duration stopPause = 100ms;
  kit::Duration stopLimit = 30s;
  // After a launch, how often and how long the port is tried before the first
  // call; a program that has not opened it by then is left to the calls' retries.
  kit::Duration launchPause = 20ms;
  kit::Duration launchWait = 10s;
  // The pause after an attempt; empty: the package's jittered back-off.
  std::function<kit::Duration(int attempt)> backoff;
  // The bearer token; empty: the loaded master token.
  std::function<std::string()> masterToken;
  // Launches the program; empty: the steps of Launcher with its defaults.
  std::function<kit::Error()> launch;
  Launcher launcher;
};

// The HTTP implementation. Start and Stop hold the client's lock for their
// whole run; the API calls take none and may run at any time.
class DefaultUserContextService final : public UserContextService {
 public:
  explicit DefaultUserContextService(Options options);

  kit::Error AddCloudPrintLinks(const std::vector<Link>& links) override;
  kit::Error CloseAuthPrompt() override;
  kit::Result<ClientInfo> GetClientInfo() override;
  kit::Result<Links> GetCloudPrintLinks() override;
  kit::Result<entity::PrinterList> GetInstalledPrinters() override;
  TokenResult GetToken(const std::string& key) override;
  kit::Error Notify(const std::string& title, const std::string& message) override;
  kit::Error OpenAuthPrompt(const std::string& loginPageURL) override;
  kit::Error OpenURLFromBrowser(const std::string& url) override;
  kit::Error RemoveToken(const std::string& key) override;
  kit::Result<int> RunCommand(const std::string& cmd, const std::vector<std::string>& args, int timeoutMins) override;
  kit::Error SaveInstalledPrinters(const entity::PrinterList& printers) override;
  kit::Error SaveToken(const std::string& key, const std::string& token) override;
  kit::Result<ClientInfo> Start() override;
  kit::Result<ClientInfo> StartAgain() override;
  kit::Error Stop() override;
  kit::Error UpdateConfig(const config::NPClientConfig& cfg) override;
  kit::Result<AuthPromptState> GetAuthPromptState() override;

  const std::string& BaseURL() const { return options_.baseURL; }

 private:
  struct Call;
  kit::Result<kit::httputils::Request> NewRequest(std::string_view method, const std::string& url, bool authorised);
  kit::Result<kit::httputils::Response> Send(kit::httputils::Request& req);
  kit::Error Launch();
  // The host:port of baseURL.
  std::string HostPort() const;
  // Until the launched program accepts connections, within launchWait.
  void AwaitListening();
  kit::Error StopLocked();
  kit::Error WaitUntilClosed();
  std::optional<std::string> SessionUser();
  // Stops a running program of another user than the session's; true when it did.
  bool StopForeignLocked();

  Options options_;
  std::shared_ptr<kit::httputils::HttpClient> http_;
  std::shared_ptr<kit::httputils::Transport> transport_;
  kit::httputils::RetryClient apiClient_;
  kit::httputils::RetryClient waitClient_;
  std::mutex mutex_;
};

// InitialiseCustom with the service's own address and a 60-second budget.
std::shared_ptr<DefaultUserContextService> Initialise();
// A new client for the base address with budget t (the start-up wait gets 5 t).
std::shared_ptr<DefaultUserContextService> InitialiseCustom(const std::string& baseURL, kit::Duration budget);
// A new client with every setting given.
std::shared_ptr<DefaultUserContextService> InitialiseCustom(Options options);
// Initialise, then Start; the client comes back also when Start fails.
kit::Result<std::shared_ptr<DefaultUserContextService>> StartNewInstance();

// The program's path beside our own executable.
kit::Result<std::string> ProgramPath(const std::function<kit::Result<std::string>()>& executablePath = {});

}  // namespace client::usercontextservice
