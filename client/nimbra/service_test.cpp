/*
 * Drives the print service from construction to shutdown over real sockets and checks what comes
 * out: HTTP statuses, jobs recorded by the test print stack, log entries and the error channel.
 * Every test builds its service through mustBuild; those that send requests take their options
 * from freePortOptions, so parallel runs don't compete for a fixed port. Such a test has to call
 * Serve before CreateProxyURL, because the URL carries the listener's port and that is settled
 * only when it is bound. A job then travels from post through the listener and its IPP chain to
 * the stack's server.
 */
#include "client/nimbra/service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kit/httpserver/server.hpp"
#include "kit/httputils/client.hpp"
#include "testing/ippwire/ippwire.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printstack/printstack.hpp"
#include "testing/process/process.hpp"

namespace client::nimbra {
namespace {

using namespace std::chrono_literals;

// CreateProxyURL writes the configured TLS port into the queue's path, not the server URL's, so
// TLSPort has to be the stack server's own port for jobs to find it.
ServiceOptions freePortOptions(testing_printstack::PrintStack& stack) {
  ServiceOptions o;
  o.ProxyPort = FreePort;
  o.TLSPort = stack.Server().Port();
  o.collaborators.backend = stack.BackendOptions();
  o.collaborators.router = stack.RouterOptions();
  // Adapts the stack's client function to the pointer type the service expects. An object of
  // another type would make the cast yield null without an error.
  o.collaborators.getLocalClient = [local = stack.LocalClients()](const kit::Context& ctx, const std::string& url,
                                                                  bool insecure) -> kit::Result<ClientPtr> {
    auto c = local(ctx, url, insecure);
    if (c.err) return c.err;
    return std::dynamic_pointer_cast<nimbraapi::Client>(c.value);
  };
  return o;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and don't compile in a function
// returning a pointer. A failed build is therefore recorded and the test goes on.
std::unique_ptr<Service> mustBuild(const ServiceOptions& o) {
  auto s = NewService(o);
  EXPECT_FALSE(s.err) << s.err.Text();
  return std::move(s.value);
}

// Returns the HTTP status, or 0 when no response came, which matches none of the expected
// statuses. The 25 s timeout lies above the 20 s bound in the trickle test, so a slow answer is
// still measured there.
int post(const std::string& url, std::string body) {
  auto req = kit::httputils::NewRequest(kit::Context::Background(), "POST", url);
  EXPECT_FALSE(req.err);
  req.value.Header.Set("Content-Type", "application/ipp");
  req.value.SetBody(std::move(body));
  kit::httputils::HttpClient c;
  c.Timeout = 25s;
  auto resp = c.Do(req.value);
  EXPECT_FALSE(resp.err) << resp.err.Text();
  if (resp.err) return 0;
  kit::httputils::DrainAndClose(resp.value);
  return resp.value.StatusCode;
}

// Nothing is served here, so the fixed port 9167 need not be free. In the expected URL, 8443 gives
// way to the default TLS port 9164 and "Office" becomes its bytes in hex: 4f 66 66 69 63 65.
TEST(NewService, DefaultsAndBuildFailures) {
  auto s = mustBuild({});
  EXPECT_EQ(s->ListenerIP(), "127.0.0.1");
  EXPECT_EQ(s->ListenerPort(), 9167);
  EXPECT_EQ(s->ServiceName(), "Nimbra Print IPP proxy service");
  auto url = s->CreateProxyURL("https://srv:8443", "Office", "Office");
  ASSERT_FALSE(url.err);
  EXPECT_EQ(url.value, "http://127.0.0.1:9167/ipp/srv_9164/4f6666696365/printers/Office");

  struct Case {
    const char* name;
    ServiceOptions options;
    const char* err;
  } cases[] = {
      {"unresolvable address",
       {.ProxyAddress = "no-such-host.invalid"},
       "failed to create a Nimbra Print proxy serve. error: failed to configure the IPP proxy server: invalid "
       "address: "},
      {"privileged port",
       {.ProxyPort = 80},
       "failed to create a Nimbra Print proxy serve. error: failed to configure the IPP proxy server: out of range "
       "listening port number: 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = NewService(c.options);
    ASSERT_TRUE(failed.err);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves open the end of the address error, after "invalid address: ".
    EXPECT_EQ(failed.err.Text().rfind(c.err, 0), 0u) << failed.err.Text();
  }
}

// The install name travels as hex, so blanks and brackets fit in one path segment, while the
// printer name is percent-escaped. Both names and a host are required.
TEST(CreateProxyURL, UsesTheTLSPortAndChecksItsParts) {
  testing_logcapture::LogCapture logs;
  auto s = mustBuild({.ProxyPort = 9200});
  struct Case {
    const char* name;
    std::string server, install, printer;
    std::string want;  // the address, or the error's text
    bool ok;
  } cases[] = {
      {"the TLS port, not the server URL's", "https://srv:8443", "Office", "Office",
       "http://127.0.0.1:9200/ipp/srv_9164/4f6666696365/printers/Office", true},
      {"queue name form and blanks", "https://srv", "Office A [srv](Nimbra)", "Office A",
       "http://127.0.0.1:9200/ipp/srv_9164/4f66666963652041205b7372765d284e696d62726129/printers/Office%20A", true},
      {"no printer name", "https://srv:9164", "Office", "",
       "printerInstallName=\"Office\" or printerName=\"\" can't be empty'", false},
      {"no install name", "https://srv:9164", "", "Office",
       "printerInstallName=\"\" or printerName=\"Office\" can't be empty'", false},
      {"no host", "/printers", "Office", "Office", "nimbraServerURL \"/printers\" is an invalid URL. hostname is empty",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s->CreateProxyURL(c.server, c.install, c.printer);
    EXPECT_EQ(got.err ? got.err.Text() : got.value, c.want);
    EXPECT_EQ(!got.err, c.ok);
  }
  EXPECT_FALSE(logs.Find("Insecure proxy host configuration - HTTP outside of local host"));
}

TEST(Service, OtherListenerAddressWorksAndWarns) {
  testing_printstack::PrintStack stack;
  ServiceOptions o = freePortOptions(stack);
  o.ProxyAddress = "127.0.0.2";
  auto s = mustBuild(o);
  s->Serve();
  // Capturing starts after Serve, so the warning found below comes from making the URL.
  testing_logcapture::LogCapture logs;
  auto url = s->CreateProxyURL(stack.Server().BaseURL(), "Office", "Office");
  ASSERT_FALSE(url.err);
  EXPECT_EQ(url.value.rfind("http://127.0.0.2:", 0), 0u);
  auto warn = logs.Find("Insecure proxy host configuration - HTTP outside of local host");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Field("ip"), "127.0.0.2");
  EXPECT_EQ(post(url.value, "not ipp"), 400);  // answered by the IPP chain
  EXPECT_FALSE(s->Shutdown());
}

TEST(Service, ServeShutdownAndTheErrorChannel) {
  testing_printstack::PrintStack stack;
  auto s = mustBuild(freePortOptions(stack));
  auto errs = s->ErrorChannel();
  // One slot lets the listener's task leave its final error even when nobody is receiving.
  EXPECT_EQ(errs->Capacity(), 1u);
  s->Serve();
  ASSERT_NE(s->ListenerPort(), 0);
  EXPECT_FALSE(errs->TryRecv());

  // A second service on the same port learns it when it starts serving.
  ServiceOptions taken = freePortOptions(stack);
  // The first service still holds this port. Building the second one succeeds all the same, since
  // NewService binds nothing, and as Serve returns void the failure arrives through the channel.
  taken.ProxyPort = s->ListenerPort();
  auto second = mustBuild(taken);
  second->Serve();
  auto listenErr = second->ErrorChannel()->RecvFor(5s);
  ASSERT_TRUE(listenErr);
  EXPECT_NE(listenErr->Text().find("address already in use"), std::string::npos) << listenErr->Text();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->Shutdown());
  // No request is in progress, so the shutdown must not use up its 5 second allowance.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto closed = errs->RecvFor(5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Is(kit::httpserver::ErrServerClosed));
  EXPECT_FALSE(errs->RecvFor(50ms));  // once
}

// The print service serving the queue "Office A" of the stack's print server, which asks for no sign-in.
struct ServedQueue {
  // Serve comes before CreateProxyURL so that the URL holds the bound port instead of the FreePort
  // setting.
  ServedQueue() {
    stack.Modes().Store("Office A", nimbraapi::AuthModeStandalone);
    service = mustBuild(freePortOptions(stack));
    service->Serve();
    auto u = service->CreateProxyURL(stack.Server().BaseURL(), "Office A", "Office A");
    EXPECT_FALSE(u.err) << u.err.Text();
    url = u.value;
  }
  // Declared before the service and so destroyed after it: the service's destructor stops the
  // listener while the stack it forwards to still exists.
  testing_printstack::PrintStack stack;
  std::unique_ptr<Service> service;
  std::string url;  // the queue's port address
};

TEST(Service, JobToTheQueuesPortAddressReachesTheServer) {
  ServedQueue q;
  auto& stack = q.stack;
  std::string doc(70000, 'd');
  testing_ippwire::Wire w;
  w.Request(0x0002, 1, q.url).Value(0x42, "requesting-user-name", "alice").End();
  // In IPP the document follows the end of the attributes directly in the same HTTP body, hence
  // the plain concatenation. The hash below shows that exactly these 70000 bytes arrived, without
  // the IPP header.
  EXPECT_EQ(post(q.url, w.str() + doc), 200);
  auto jobs = stack.Server().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].Document());
  EXPECT_EQ(jobs[0].Document()->sha256, testing_printserver::Sha256Hex(doc));
  EXPECT_EQ(jobs[0].printer, "Office A");
}

// Resident memory (VmRSS, KiB) and threads of this process.
std::pair<int64_t, int64_t> rssAndThreads() {
  return {testing::process::StatusValue("VmRSS"), testing::process::StatusValue("Threads")};
}

// Local programs that open more connections than the listener keeps and send
// Print-Job bodies a byte a second cannot keep the queues' own jobs out: a
// Get-Printer-Attributes and a 1 MiB Print-Job are answered at once.
TEST(Service, TricklingJobBodiesCannotShutTheListener) {
#if defined(__SANITIZE_THREAD__)
  // Some 800 threads under ThreadSanitizer's shadow memory take gigabytes and
  // tens of seconds; the listener's locks are covered by the server's own tests.
  GTEST_SKIP() << "a load of 300 connections is not for ThreadSanitizer";
#endif
  ServedQueue q;
  auto& stack = q.stack;
  auto& s = q.service;
  // Taken once the service is serving, so its own start-up is not counted as growth.
  auto before = rssAndThreads();

  // Each announces a 1 MiB document after the IPP request and sends it a byte a second.
  testing_ippwire::Wire job;
  job.Request(0x0002, 1, q.url).Value(0x42, "requesting-user-name", "mallory").End();
  const std::string path = q.url.substr(q.url.find("/ipp/"));
  // The declared length is the IPP request plus 1048576 bytes. At a byte a second the document
  // would take about 12 days, so no trickle completes during the test.
  const std::string head = kit::Sprintf(
      "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\nContent-Length: %d\r\n\r\n", path,
      s->ListenerPort(), job.str().size() + (1 << 20));
  constexpr int kTricklers = 300;
  std::vector<int> fds;
  for (int i = 0; i < kTricklers; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s->ListenerPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Sends the whole IPP request and the first document byte, so each connection is already past
    // its headers and waiting in the body.
    std::string first = head + job.str() + "%";
    ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  }
  std::jthread trickle([&fds](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate is always false, so the wait ends after a second or as soon as a stop is
      // requested; joining need not sit out the interval.
      cv.wait_for(lock, st, 1s, [] { return false; });
      if (st.stop_requested()) return;
      // MSG_DONTWAIT keeps one full socket from delaying the others, and MSG_NOSIGNAL turns a
      // dropped connection into an error instead of a SIGPIPE. Results are ignored, as the
      // listener may drop trickles.
      for (int fd : fds) ::send(fd, "%", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  // Long enough for every trickle to be in its body.
  std::this_thread::sleep_for(1500ms);
  auto during = rssAndThreads();

  auto timed = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    int status = f();
    return std::pair{status,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  };
  testing_ippwire::Wire gpa;
  gpa.Request(0x000B, 2, q.url).End();
  auto [gpaStatus, gpaTook] = timed([&] { return post(q.url, gpa.str()); });
  testing_ippwire::Wire print;
  print.Request(0x0002, 3, q.url).Value(0x42, "requesting-user-name", "alice").End();
  std::string doc(1 << 20, 'd');
  auto [printStatus, printTook] = timed([&] { return post(q.url, print.str() + doc); });
  auto after = rssAndThreads();
  // Memory and thread counts depend on the machine, so they are printed for comparison and not
  // checked.
  std::printf(
      "[ figure ] Get-Printer-Attributes %lld ms, Print-Job 1 MiB %lld ms; RSS %lld -> %lld -> %lld KiB, "
      "threads %lld -> %lld -> %lld\n",
      static_cast<long long>(gpaTook.count()), static_cast<long long>(printTook.count()),
      static_cast<long long>(before.first), static_cast<long long>(during.first), static_cast<long long>(after.first),
      static_cast<long long>(before.second), static_cast<long long>(during.second),
      static_cast<long long>(after.second));
  std::fflush(stdout);
  EXPECT_EQ(gpaStatus, 200);
  EXPECT_EQ(printStatus, 200);
  // Without room for them they went unanswered until the least-rate grace
  // (30 s) dropped the trickles. The listener answers in well under a second;
  // the job also waits for the print server, which the trickles reach too, and
  // the bounds leave room for a loaded machine under a sanitizer while staying
  // short of that grace.
  EXPECT_LT(gpaTook, 10s);
  EXPECT_LT(printTook, 20s);
  bool delivered = false;
  // Looks through all jobs because those of the trickles may be recorded too, possibly without a
  // document, hence the null check before the hash.
  for (const auto& j : stack.Server().Jobs()) {
    delivered = delivered || (j.Document() && j.Document()->sha256 == testing_printserver::Sha256Hex(doc));
  }
  EXPECT_TRUE(delivered);
  // The thread must have ended before the sockets are closed, or it could send to a descriptor
  // number already reused for something else.
  trickle.request_stop();
  trickle.join();
  for (int fd : fds) ::close(fd);
}

TEST(Service, Clients) {
  std::vector<std::pair<std::string, bool>> asked;
  ServiceOptions o;
  // Records its arguments and then fails, so the test sees both what the service asks for and that
  // the error is passed on. The flag must be the opposite of strict checking.
  o.collaborators.getLocalClient = [&asked](const kit::Context&, const std::string& url,
                                            bool insecure) -> kit::Result<ClientPtr> {
    asked.emplace_back(url, insecure);
    return kit::Error::New("no server here");
  };
  auto s = mustBuild(o);
  EXPECT_TRUE(s->GetLocalClient("https://srv:9164").err);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "https://srv:9164");
  EXPECT_EQ(asked[0].second, !s->Config().StrictSSLCheckingEnabled);

  testing_logcapture::LogCapture logs;
  auto empty = s->GetCloudClient("");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err.Text(), "failed get Cloud Print Client: empty link");
  EXPECT_TRUE(logs.Find("Could not get Cloud Print Client - empty link."));

  // No cloud function is set, so the process's own is used and refuses the link by its domain. The
  // log entry may name scheme and host, but the token in the path must appear nowhere.
  auto none = s->GetCloudClient("https://cloud.example/link/s3cr3t-share-token");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Text(), "failed creating client: unexpected link domain: cloud.example");
  auto line = logs.Find("Could not get Cloud Print client");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("link"), "https://cloud.example");
  EXPECT_EQ(logs.AllText().find("s3cr3t"), std::string::npos);

  testing_printstack::PrintStack stack;
  o.collaborators.getCloudClient = [&stack](const kit::Context&, const std::string&) -> kit::Result<ClientPtr> {
    // The stack keeps ownership of its cloud client, so the shared pointer gets a deleter that
    // does nothing.
    return ClientPtr(std::shared_ptr<testing_printstack::RecordingCloudClient>(&stack.Cloud(), [](auto*) {}));
  };
  auto withCloud = mustBuild(o);
  // The domain refused above is accepted here, which shows that the supplied function replaces the
  // default one together with its domain check.
  auto cloud = withCloud->GetCloudClient("https://cloud.example/link");
  EXPECT_FALSE(cloud.err);
  EXPECT_TRUE(cloud.value);
}

}  // namespace
}  // namespace client::nimbra
