/*
 * Manages the life of the user context service, a separate program reached over HTTP: finds out
 * whether it runs, starts it, waits for its port and asks it to exit. Start, StartAgain and Stop
 * take mutex_ and do their work through helpers that expect it to be held, so these helpers must
 * not call the three back. Start-up goes from probe to Launch to AwaitListening and ends with
 * GetClientInfo. Requests are built in NewRequest; API calls use the retrying client, while probes
 * and the exit request go out once. Hooks in the options can replace the launch, the session
 * lookup and the token source.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "client/internalapikey/apikey.hpp"
#include "client/usercontextservice/retry.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "client/util/osutil/sessionwatcher.hpp"
#include "kit/log/log.hpp"

namespace client::usercontextservice {

namespace {

using kit::httputils::Request;
using kit::httputils::Response;

#ifdef _WIN32
constexpr const char* kRuntime = "windows";
#else
constexpr const char* kRuntime = "linux";
#endif

kit::log::EntryBuilder Log() { return kit::log::FromContext(); }

// Used on the master token: a trailing newline would otherwise become part of the Authorization
// header.
std::string TrimSpace(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

kit::Result<std::string> OwnExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kit::Errorf("readlink /proc/self/exe: %s", ec.message());
  return path.string();
}

// The account part of a user name ("DOMAIN\\user", "user@domain"), in lower case.
std::string AccountOf(std::string_view name) {
  // "CORP\Ann@example" becomes "ann": first everything up to the last backslash goes, then
  // everything from the first '@'.
  if (size_t slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares the account part alone, because the service and the session list may write the same
// user differently: "CORP\Ann" and "ann" match.
bool SameUser(std::string_view a, std::string_view b) { return AccountOf(a) == AccountOf(b); }

// Fits system messages into the middle of an error text: "Connection refused" becomes "connection
// refused".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One TCP connection to addr within limit; 0 when it connected, else the errno.
int ConnectOnce(const addrinfo& addr, kit::Duration limit) {
  // Non-blocking, so that connect returns at once and poll can enforce the limit; close-on-exec,
  // so that a program started meanwhile does not inherit the socket.
  int fd = ::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol);
  if (fd < 0) return errno;
  // Closes the socket on every return below. The returned errno is read before the destructor
  // runs, so close cannot change it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A negative timeout would make poll wait without end, so the value is held at 0 or above; the
  // upper bound keeps the cast to int in range.
  int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  // A socket becomes ready for a failed connect too; only SO_ERROR tells the two apart, with 0 for
  // success.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  return soErr;
}

// Opens and closes a TCP connection to host:port, trying each address of the
// host in turn within limit; no error when one connected.
kit::Error Dial(const std::string& hostPort, kit::Duration limit) {
  std::string host = hostPort, port = "80";
  // The last colon separates the port unless a ']' follows it. "[::1]:8080" gives host "[::1]" and
  // port 8080, while "[::1]" has its last colon inside the brackets and keeps port 80. The
  // brackets are removed next, as getaddrinfo does not take them.
  if (size_t colon = hostPort.rfind(':');
      colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list each address once per type and the loop would
  // try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return kit::Errorf("dial tcp %s: lookup %s: %s", hostPort, host, LowerFirst(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  auto deadline = kit::Clock::now() + limit;
  int code = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // All addresses share one deadline: with a limit of 1 s, a first address that takes 0.7 s
    // leaves 0.3 s for the second. Past the deadline the rest is zero, so a later address is still
    // tried but not waited for.
    code = ConnectOnce(*a, std::max<kit::Duration>(deadline - kit::Clock::now(), kit::Duration::zero()));
    if (code == 0) return {};
  }
  // The code is that of the last address tried; earlier failures are not reported.
  if (code == ETIMEDOUT) return kit::Errorf("dial tcp %s: i/o timeout", hostPort);
  return kit::Errorf("dial tcp %s: connect: %s", hostPort, LowerFirst(std::strerror(code)));
}

// Both retry clients are built here over the same HTTP client, so they share its transport and
// per-exchange timeout and differ only in their overall time.
kit::httputils::RetryClient NewRetryClient(std::shared_ptr<kit::httputils::HttpClient> http, kit::Duration timeout,
                                           std::function<kit::Duration(int)> backoff) {
  Log().WithFields("timeout", timeout).Debug("Creating retry HTTP client...");
  kit::httputils::RetryClient c;
  c.HTTPClient = std::move(http);
  c.Timeout = timeout;
  // Attempts count from 0, hence the + 1 for the log.
  c.OnResponseFunc = [](const Response* resp, const kit::Error& err, int attempt) {
    if (err || resp == nullptr) Log().WithError(err).WithFields("attempts", attempt + 1).Debug("request failed");
  };
  // Error statuses are final; only transport failures, informational answers
  // and redirects that reach us are tried again.
  c.ShouldRetryResponseFunc = [](const Response* resp) {
    return resp == nullptr || ShouldRetryStatus(resp->StatusCode);
  };
  c.BackoffDelayFunc = backoff ? std::move(backoff) : [](int attempt) { return DefaultBackoff().Delay(attempt); };
  return c;
}

}  // namespace

// Looks for the program beside the running executable: "/opt/app/bin/client" leads to ProgramName
// in "/opt/app/bin". Whether it exists is not checked here.
kit::Result<std::string> ProgramPath(const std::function<kit::Result<std::string>()>& executablePath) {
  auto self = executablePath ? executablePath() : OwnExecutablePath();
  if (self.err) return kit::Errorf("failed to get executable path: %w", self.err);
  return (std::filesystem::path(self.value).parent_path() / ProgramName).string();
}

DefaultUserContextService::DefaultUserContextService(Options options) : options_(std::move(options)) {
  http_ = std::make_shared<kit::httputils::HttpClient>();
  kit::httputils::TransportOptions to;
  // A loopback API: never through a proxy.
  to.Proxy = [](const Request&) { return kit::Result<std::string>(std::string()); };
  auto transport = kit::httputils::NewTransport(to);
  // If the transport cannot be built, the HTTP client keeps its own default and transport_ stays
  // null, which is why StopLocked tests it before use.
  if (!transport.err) {
    transport_ = transport.value;
    http_->Transport = transport_;
  }
  // Limits one exchange, whereas the budget given to the retry clients covers a call with its
  // repeats.
  http_->Timeout = options_.exchangeTimeout;
  apiClient_ = NewRetryClient(http_, options_.budget, options_.backoff);
  // For waiting on a service that could not be launched, so it gets five times the budget: 60 s
  // for an API call makes 300 s here.
  waitClient_ = NewRetryClient(http_, 5 * options_.budget, options_.backoff);
}

// Asks for the master token at each authorised request and keeps no copy. Probes pass false and go
// out without the header.
kit::Result<Request> DefaultUserContextService::NewRequest(std::string_view method, const std::string& url,
                                                           bool authorised) {
  auto req = kit::httputils::NewRequest(kit::Context::Background(), method, url);
  if (req.err) return req.err;
  if (authorised) {
    std::string token = options_.masterToken ? options_.masterToken() : internalapikey::Get();
    req.value.Header.Add("Authorization", "Bearer " + TrimSpace(std::move(token)));
  }
  return req;
}

// Takes the retrying route. An HTTP error status still arrives as an answer, so each caller has to
// check StatusCode itself.
kit::Result<Response> DefaultUserContextService::Send(Request& req) { return apiClient_.Do(req); }

// Blocks until the service answers or has been launched, however long that takes, and holds mutex_
// throughout; a Stop called meanwhile waits for it to return.
kit::Result<ClientInfo> DefaultUserContextService::Start() {
  Log().Info("UserContextService: starting...");
  std::lock_guard lock(mutex_);
  auto probe = [this] { return NewRequest("GET", options_.baseURL, false); };
  // Tests once that a request can be built from the base URL, because the loop below uses the
  // probe's result without checking.
  if (auto first = probe(); first.err) {
    return kit::Errorf("UserContextService: failed to create a ping request to usercontextservice: %w", first.err);
  }
  auto start = kit::Clock::now();
  while (true) {
    auto req = probe();
    // One attempt without back-off, so a missing service is noticed quickly. Any answer counts as
    // running, whatever its status, as the probe carries no token.
    if (auto resp = http_->Do(req.value); !resp.err) {
      resp.value.Close();
      // One left by an earlier run may be another user's: that user's
      // desktop would get the balloons and dialogs meant for this one.
      if (!StopForeignLocked()) break;
    }
    Log().Info("UserContextService: not running. Attempting to run as the current logged-in user...");
    kit::Error err = Launch();
    if (!err) {
      AwaitListening();
      break;
    }
    Log().WithError(err).Error("UserContextService: failed to start. will try to wait anyway for it to be started... ");
    // A failed launch is not final: another party may start the service, or a user may log on.
    // After this long wait the loop begins again and retries the launch as well.
    req = probe();
    if (auto resp = waitClient_.Do(req.value); !resp.err) {
      resp.value.Close();
      break;
    }
    Log()
        .WithFields("elapsed", kit::Clock::now() - start)
        .Debug("Waiting for user logon/user context service to be started...");
    std::this_thread::sleep_for(options_.waitSleep);
  }
  Log()
      .WithFields("elapsed", kit::Clock::now() - start, "runtime", kRuntime)
      .Debug("UserContextService: done waiting for startup...");
  // AwaitListening may have given up silently, so this first authorised call is what shows whether
  // the service is usable; its error becomes the result of Start.
  return GetClientInfo();
}

// Makes one try and reports failure, where Start would go on waiting.
kit::Result<ClientInfo> DefaultUserContextService::StartAgain() {
  std::lock_guard lock(mutex_);
  auto answers = [this]() -> kit::Error {
    auto req = NewRequest("GET", options_.baseURL, false);
    if (req.err) return req.err;
    auto resp = http_->Do(req.value);
    if (resp.err) return resp.err;
    resp.value.Close();
    return {};
  };
  // answers() returns an error, so its negation means that the service replied. Only then is the
  // owner checked; a foreign instance that was stopped leads on to the launch.
  if (!answers() && !StopForeignLocked()) return GetClientInfo();
  Log().Info("UserContextService: not running. Starting it again as the current logged-in user...");
  if (kit::Error err = Launch()) return kit::Errorf("UserContextService: failed to start again: %w", err);
  AwaitListening();
  // Asked again because AwaitListening returns nothing, not even when its time ran out.
  if (kit::Error err = answers()) {
    return kit::Errorf("UserContextService: started again, but does not answer: %w", err);
  }
  return GetClientInfo();
}

// Hooks come first: options_.launch replaces everything, while startProcess replaces only the last
// step and still receives the computed path.
kit::Error DefaultUserContextService::Launch() {
  if (options_.launch) return options_.launch();
  const Launcher& l = options_.launcher;
  auto sessions = l.activeSessions ? l.activeSessions() : util::osutil::GetActiveSessions();
  // The session list serves the log alone; an empty list or a failed lookup does not prevent the
  // launch attempt.
  if (!sessions.err) {
    for (const auto& s : sessions.value) {
      Log().WithFields("sessionID", s.SessionID, "sessionUserName", s.UserName).Info("Found active session");
    }
    if (sessions.value.empty()) {
      Log().Info("No user is currently logged on will wait for an active logon...");
    } else if (sessions.value.size() > 1) {
      Log().Warn("Multiple active logon sessions, terminal services/fast user switching is not supported!");
    }
  }
  auto path = ProgramPath(l.executablePath);
  if (path.err) return path.err;
  Log().WithFields("appPath", path.value).Debug("Starting user context service as current user");
  if (l.startProcess) return l.startProcess(path.value);
  auto api = kit::osutils::NewAPI();
  // The program reads the master token through the token's reader group.
  kit::osutils::StartExtras extras;
  if (auto group = internalapikey::ReaderGroup()) extras.groups.push_back(*group);
  return kit::osutils::StartProcessAsCurrentUser(path.value, "", "", *api, extras);
}

// No value means that the owner cannot be judged, and StopForeignLocked then leaves the running
// instance alone. With several sessions the first one counts.
std::optional<std::string> DefaultUserContextService::SessionUser() {
  const Launcher& l = options_.launcher;
  if (l.sessionUser) return l.sessionUser();
  // Only the default start is known to start it as the active session's user.
  if (options_.launch || l.startProcess) return std::nullopt;
  auto sessions = l.activeSessions ? l.activeSessions() : util::osutil::GetActiveSessions();
  if (sessions.err || sessions.value.empty() || sessions.value.front().UserName.empty()) return std::nullopt;
  return sessions.value.front().UserName;
}

// Needs mutex_ held. Returns true only when another user's instance was stopped and a new one is
// needed; an unknown user, a failed query or a failed stop all give false, so the callers keep
// using what is running.
bool DefaultUserContextService::StopForeignLocked() {
  auto want = SessionUser();
  if (!want) return false;
  auto info = GetClientInfo();
  if (info.err) {
    Log().WithError(info.err).Warn("UserContextService: cannot learn which user the running instance runs as");
    return false;
  }
  const std::string& running = info.value.LoggedInUser.Username;
  if (SameUser(running, *want)) return false;
  auto b = Log().WithFields("runningAs", running, "sessionUser", *want);
  b.Warn("UserContextService: the running instance is another user's than the active session's, stopping it");
  if (kit::Error err = StopLocked()) {
    b.WithError(err).Error("UserContextService: failed to stop the instance of another user");
    return false;
  }
  return true;
}

kit::Error DefaultUserContextService::Stop() {
  Log().Info("UserContextService: stopping...");
  std::lock_guard lock(mutex_);
  return StopLocked();
}

// Needs mutex_ held; StopForeignLocked already has it, which is why the locking sits in Stop.
// Closing the dialog is a best effort whose failure does not hold up the exit request.
kit::Error DefaultUserContextService::StopLocked() {
  // Its sign-in dialog would outlive it on a desktop that may no longer be
  // the active one; the jobs that waited for it ask the next instance.
  if (auto close = NewRequest("POST", options_.baseURL + "/close-authprompt", true); !close.err) {
    if (auto resp = http_->Do(close.value); !resp.err) resp.value.Close();
  }
  auto req = NewRequest("POST", options_.baseURL + "/exit", true);
  if (req.err)
    return kit::Errorf("UserContextService: failed to create request to close usercontextservice: %w", req.err);
  auto resp = http_->Do(req.value);
  if (resp.err) return resp.err;
  // The status does not matter: the service answers at once and ends itself shortly after.
  resp.value.Close();
  kit::Error err = WaitUntilClosed();
  // A kept-alive connection to the instance that is going away must not
  // answer the next start-up probe in its place.
  if (transport_) transport_->CloseIdleConnections();
  return err;
}

std::string DefaultUserContextService::HostPort() const {
  std::string hostPort = options_.baseURL;
  if (hostPort.starts_with("http://")) hostPort.erase(0, 7);
  if (size_t slash = hostPort.find('/'); slash != std::string::npos) hostPort.erase(slash);
  return hostPort;
}

void DefaultUserContextService::AwaitListening() {
  // The program opens its port once its desktop parts are up, a fraction of a
  // second after its start: a call before then would be refused and wait out
  // the calls' back-off (a second or more) before its next attempt.
  const std::string hostPort = HostPort();
  auto deadline = kit::Clock::now() + options_.launchWait;
  // Dial returns an error while the port is closed, so the loop ends on the first connection or at
  // the deadline. The port is tried at least once, and running out of time is not reported.
  while (Dial(hostPort, options_.connectLimit) && kit::Clock::now() < deadline) {
    std::this_thread::sleep_for(options_.launchPause);
  }
}

kit::Error DefaultUserContextService::WaitUntilClosed() {
  const std::string hostPort = HostPort();
  // A service that refused the exit request (another master token, say) keeps
  // its port open; the wait is bounded so that Stop, and everything queued
  // behind the lock, cannot hang on it.
  auto deadline = kit::Clock::now() + options_.stopLimit;
  while (true) {
    kit::Error err = Dial(hostPort, options_.connectLimit);
    // A failed connection is the goal here, so the error is logged as information and the wait
    // ends well.
    if (err) {
      Log().WithError(err).Info("UserContextService: closed successfully with ping error");
      return {};
    }
    // Checked after the dial, so even a zero limit gets one look at the port.
    if (kit::Clock::now() >= deadline) {
      return kit::Errorf("UserContextService: still accepting connections at %s after waiting %v for it to exit",
                         hostPort, options_.stopLimit);
    }
    std::this_thread::sleep_for(options_.stopPause);
  }
}

// Only builds the client; the service is not contacted until Start or one of the calls.
std::shared_ptr<DefaultUserContextService> InitialiseCustom(Options options) {
  auto client = std::make_shared<DefaultUserContextService>(std::move(options));
  Log().WithFields("baseURL", client->BaseURL()).Debug("Initialise user context service");
  return client;
}

std::shared_ptr<DefaultUserContextService> InitialiseCustom(const std::string& baseURL, kit::Duration budget) {
  Options options;
  options.baseURL = baseURL;
  options.budget = budget;
  return InitialiseCustom(std::move(options));
}

std::shared_ptr<DefaultUserContextService> Initialise() {
  return InitialiseCustom(std::string(DefaultBaseURL), std::chrono::seconds(60));
}

kit::Result<std::shared_ptr<DefaultUserContextService>> StartNewInstance() {
  auto client = Initialise();
  auto info = client->Start();
  // The client is returned along with the error, so the caller still holds it and can try
  // StartAgain.
  if (info.err) return {client, info.err};
  Log().WithFields("clientInfo", info.value.String()).Debug("user context service started");
  return client;
}

}  // namespace client::usercontextservice
