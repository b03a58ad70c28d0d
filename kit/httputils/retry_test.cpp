/*
 * Runs RetryClient against test servers and checks what is retried, what each attempt sends, how
 * delays are chosen and how Do ends early. Scripted answers from a list of statuses, while the
 * timeout and cancellation tests use a server that holds the request until its client has gone.
 * Fast supplies a client whose back-off is 1 ms, so that retries cost almost no time. The delay
 * rules are also called directly, with a fixed clock where a date is extracted.
 */
#include "kit/httputils/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/httputils/transport.hpp"
#include "testing/httpclienttest/server.hpp"

namespace kit::httputils {
namespace {

using namespace std::chrono_literals;
using testing_httpclienttest::Exchange;
using testing_httpclienttest::Server;

// A server that answers its requests with the statuses of a script, then with the last one;
// it records each request's body.
class Scripted {
 public:
  explicit Scripted(std::vector<int> statuses, testing_httpclienttest::Fields headers = {})
      : statuses_(std::move(statuses)), headers_(std::move(headers)), srv_([this](Exchange& ex) { Serve(ex); }) {}

  std::string URL() const { return srv_.URL() + "/api"; }
  int Requests() const { return srv_.Requests(); }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void Serve(Exchange& ex) {
    std::string body = ex.ReadAll();
    int status;
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      // next_ keeps counting while the index stops at the last entry: {404, 404, 200} gives 200
      // from the third request on. The script must not be empty, or size() - 1 would wrap.
      status = statuses_[std::min(next_++, statuses_.size() - 1)];
    }
    if (status == 0) return ex.Drop();  // no answer at all
    ex.Respond(status, headers_, "status " + std::to_string(status));
  }

  std::vector<int> statuses_;
  testing_httpclienttest::Fields headers_;
  mutable std::mutex mu_;
  size_t next_ = 0;
  std::vector<std::string> bodies_;
  // Declared last, so it starts after the members that Serve uses and is destroyed before them.
  Server srv_;
};

std::shared_ptr<HttpClient> NewClient() {
  TransportConfig cfg;
  cfg.DialTimeout = 2s;
  auto c = std::make_shared<HttpClient>();
  c->Transport = std::make_shared<Transport>(cfg);
  return c;
}

// The 1 ms back-off replaces the default, whose first delay is at least a second.
RetryClient Fast() {
  RetryClient rc;
  rc.HTTPClient = NewClient();
  rc.BackoffDelayFunc = [](int) { return 1ms; };
  return rc;
}

Request Get(const std::string& url) {
  Request r;
  r.URL = url;
  return r;
}

TEST(RetryClient, DefaultRuleDecidesWhatIsRetried) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    int wantStatus;
    // Rejected answers count too, so {404, 404, 200} makes 3.
    int wantRequests;
  } cases[] = {
      {"404 is retried", {404, 404, 200}, 200, 3},
      {"500 is retried", {500, 200}, 200, 2},
      {"201 at once", {201}, 201, 1},
      {"200 at once", {200}, 200, 1},
      {"400 at once", {400}, 400, 1},
      {"422 at once", {422}, 422, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted srv(c.statuses);
    auto res = Fast().Do(Get(srv.URL()));
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value.StatusCode, c.wantStatus);
    // The body names the status it came with, so this also shows that the accepted answer's body,
    // not that of a rejected one, reaches the caller unread.
    EXPECT_EQ(ReadAll(*res.value.Body).value, "status " + std::to_string(c.wantStatus));
    EXPECT_EQ(srv.Requests(), c.wantRequests);
  }
}

TEST(RetryClient, FailedSendThenSuccess) {
  // Status 0 drops the connection, so the first attempt fails to send and its callback gets a null
  // response.
  Scripted srv({0, 200});
  RetryClient rc = Fast();
  std::vector<std::string> seen;
  rc.OnResponseFunc = [&](const Response* resp, const Error& err, int attempt) {
    seen.push_back(std::to_string(attempt) + (resp ? " status " + std::to_string(resp->StatusCode) : " " + err.Text()));
  };
  auto res = rc.Do(Get(srv.URL()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value.StatusCode, 200);
  ASSERT_EQ(seen.size(), 2u);
  // Only the prefix is compared, because the rest of the text depends on how the connection broke.
  EXPECT_EQ(seen[0].rfind("0 Get \"" + srv.URL() + "\": ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1], "1 status 200");
}

TEST(RetryClient, ExactlyMaxAttemptsWithTheSameBody) {
  Scripted srv({500});
  RetryClient rc = Fast();
  rc.MaxAttempts = 3;
  // Plain vectors suffice: one Do runs its attempts one after another on a single task, and here
  // it returns only after the last of these callbacks.
  std::vector<int> attempts;
  std::vector<int> backoffs;
  rc.OnAttemptFunc = [&](const Request&, int attempt) { attempts.push_back(attempt); };
  rc.BackoffDelayFunc = [&](int attempt) {
    backoffs.push_back(attempt);
    return 1ms;
  };
  Request req = Get(srv.URL());
  req.Method = "POST";
  // A patterned body of 100 KiB, so that one cut short, or continued from where the last attempt
  // stopped, would show up.
  req.SetBody(testing_httpclienttest::Pattern(100 * 1024));
  auto res = rc.Do(req);
  EXPECT_EQ(res.err, ErrMaxAttemptsExceeded);
  EXPECT_EQ(res.err.Text(), "HTTPRetryClient: max attempts exceeded");
  EXPECT_EQ(srv.Requests(), 3);
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(backoffs, (std::vector<int>{0, 1, 2})) << "the failure comes after the third back-off";
  auto bodies = srv.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& b : bodies) EXPECT_EQ(b, testing_httpclienttest::Pattern(100 * 1024));
}

TEST(RetryClient, UnreadableBodyIsReturnedWithoutAnAttempt) {
  struct Broken final : Reader {
    IoResult Read(std::span<char>) override { return {0, Error::New("disk on fire")}; }
  };
  Scripted srv({200});
  Request req = Get(srv.URL());
  req.Method = "POST";
  req.SetBody(std::make_shared<Broken>(), 10);
  EXPECT_EQ(Fast().Do(req).err.Text(), "disk on fire");
  EXPECT_EQ(srv.Requests(), 0);
}

TEST(RetryClient, RetryAfterRule) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  auto answer = [](int status, std::string retryAfter) {
    Response r;
    r.StatusCode = status;
    if (!retryAfter.empty()) r.Header.Add("Retry-After", retryAfter);
    return r;
  };
  struct Case {
    const char* name;
    Response resp;
    // What the header alone gives at the fixed time; rule is the delay after the status test and
    // the cap. A 500 with "5" thus extracts 5 s but has a rule of 42 ms.
    std::optional<Duration> extracted;
    Duration rule;
  } cases[] = {
      {"seconds on 503", answer(503, "5"), 5s, 5s},
      {"seconds on 429 with blanks and sign", answer(429, " +7 "), 7s, 7s},
      {"negative seconds", answer(503, "-3"), 0s, 0s},
      {"date in the past", answer(503, "Sun, 06 Nov 1994 08:49:00 GMT"), 0s, 0s},
      {"date ahead", answer(503, "Sun, 06 Nov 1994 08:50:07 GMT"), 30s, 30s},
      {"header on a 500 is ignored", answer(500, "5"), 5s, 42ms},
      {"unreadable value", answer(503, "soon"), std::nullopt, 42ms},
      {"wrong date form", answer(503, "Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt, 42ms},
      {"empty value", answer(503, "   "), std::nullopt, 42ms},
      {"huge value is capped", answer(503, "99999999999999999999999"), 1'000'000'000s, MaxBackoffDelay},
      {"far date is capped", answer(503, "Fri, 31 Dec 9999 23:59:59 GMT"), 1'000'000'000s, MaxBackoffDelay},
  };
  RetryClient rc;
  rc.UseRetryAfter = true;
  // 42 ms marks a delay that did not come from the header.
  rc.BackoffDelayFuncWithResponse = [](const Response*, int) { return 42ms; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractRetryAfter(c.resp, now), c.extracted);
    // The rule reads the header against the real clock, for which the 1994 dates are long past, so
    // date cases check only the extraction.
    if (std::string(c.name).find("date") == std::string::npos) {
      EXPECT_EQ(rc.backoffDelayFuncWithResponse(&c.resp, 0), c.rule);
    }
  }
  // Without UseRetryAfter the header is not consulted; a failed send has no response.
  RetryClient plain;
  plain.BackoffDelayFunc = [](int attempt) { return std::chrono::milliseconds(attempt); };
  Response r503 = answer(503, "5");
  EXPECT_EQ(plain.backoffDelayFuncWithResponse(&r503, 9), 9ms);
  EXPECT_EQ(rc.backoffDelayFuncWithResponse(nullptr, 0), 42ms);
}

TEST(RetryClient, RetryAfterInThePastRetriesAtOnce) {
  Scripted srv({503, 200}, {{"Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  RetryClient rc = Fast();
  rc.UseRetryAfter = true;
  // An hour's back-off would break the 5 s limit, so a quick success proves that the header's date
  // was used.
  rc.BackoffDelayFunc = [](int) { return std::chrono::hours(1); };
  auto start = Clock::now();
  auto res = rc.Do(Get(srv.URL()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value.StatusCode, 200);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(DefaultExponentialJitteredBackoffDelay, BoundsWithoutOverflow) {
  struct Case {
    int attempt;
    // Attempt 10, for example, runs from 1000 * 1024 ms with r = 0 to 1299 * 1024 ms with r = 299.
    // Negative attempts count as 0.
    Duration min, max;
  } cases[] = {
      {-100, 1000ms, 1299ms},
      {-1, 1000ms, 1299ms},
      {0, 1000ms, 1299ms},
      {1, 2000ms, 2598ms},
      {2, 4000ms, 5196ms},
      {5, 32000ms, 41600ms},
      {10, 1024000ms, 1330176ms},
      {11, MaxBackoffDelay, MaxBackoffDelay},
      {31, MaxBackoffDelay, MaxBackoffDelay},
      {63, MaxBackoffDelay, MaxBackoffDelay},
      {64, MaxBackoffDelay, MaxBackoffDelay},
      {INT_MAX, MaxBackoffDelay, MaxBackoffDelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    for (int i = 0; i < 200; i++) {
      Duration d = DefaultExponentialJitteredBackoffDelay(c.attempt);
      ASSERT_GE(d, c.min);
      ASSERT_LE(d, c.max);
    }
  }
}

TEST(RetryClient, TimeoutAbortsTheHangingAttempt) {
  // Only an attempt that reached the server hangs there: on a busy machine
  // the first limit may pass while the request is still on its way, and then
  // the run is made again with a longer one.
  for (Duration timeout : {Duration(150ms), Duration(600ms), Duration(2400ms)}) {
    SCOPED_TRACE(testing::Message() << "timeout "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() << " ms");
    // Declared before the server, so that they outlive its handler, which writes them.
    std::atomic<bool> aborted{false}, reached{false};
    Server srv([&](Exchange& ex) {
      reached = true;
      aborted = ex.WaitClientGone(10s);
    });
    std::atomic<int> responses{0};
    {
      // Destroying the record joins the abandoned attempt, so the count of responses is final
      // after this block.
      RetryClient rc = Fast();
      rc.Timeout = timeout;
      rc.OnResponseFunc = [&](const Response*, const Error&, int) { responses++; };
      auto start = Clock::now();
      auto res = rc.Do(Get(srv.URL()));
      auto took = Clock::now() - start;
      EXPECT_EQ(res.err, ErrRequestTimedOut);
      EXPECT_EQ(res.err.Text(), "HTTPRetryClient: request timed out");
      EXPECT_GE(took, timeout);
      EXPECT_LT(took, timeout + 2s);
      // The record goes away while its abandoned attempt may still be finishing.
    }
    if (!reached && srv.Requests() == 0) continue;
    // Bounds a hang only: the abandoned attempt closes its connection at once.
    for (int i = 0; i < 1000 && !aborted; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(aborted) << "the hanging attempt was not aborted (requests at the server: " << srv.Requests()
                         << ", connections: " << srv.Connections() << ")";
    // A second response would mean that the loop went on after Do had given up.
    EXPECT_LE(responses.load(), 1);
    return;
  }
  ADD_FAILURE() << "no attempt reached the server within 2.4 s";
}

TEST(RetryClient, CancelEndsEveryCallInFlight) {
  std::atomic<int> aborted{0};
  Server srv([&](Exchange& ex) {
    if (ex.WaitClientGone(10s)) aborted++;
  });
  std::stop_source cancel;
  RetryClient rc = Fast();
  rc.Cancel = cancel.get_token();
  constexpr int kCalls = 3;
  // Sized beforehand, so each thread writes an element of its own and no lock is needed.
  std::vector<Error> errs(kCalls);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; i++) calls.emplace_back([&, i] { errs[i] = rc.Do(Get(srv.URL())).err; });
    while (srv.Requests() < kCalls) std::this_thread::sleep_for(5ms);
    // All three requests have reached the server by now, so the stop hits calls in flight. Leaving
    // the block joins the threads before errs is read.
    cancel.request_stop();
  }
  for (const auto& e : errs) EXPECT_EQ(e, ErrRequestCancelled);
  // Do returns without waiting for its attempts, so the server may see the connections close a
  // little later; this waits up to about 2 s.
  for (int i = 0; i < 200 && aborted < kCalls; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(aborted.load(), kCalls);
  // A later call on a cancelled client gives up at once.
  EXPECT_EQ(rc.Do(Get(srv.URL())).err, ErrRequestCancelled);
}

TEST(RetryClient, TheRequestsOwnContextStillCounts) {
  Server srv([&](Exchange& ex) { ex.WaitClientGone(10s); });
  struct Case {
    const char* name;
    bool deadline;
    Error want;
  } cases[] = {{"cancelled", false, ErrRequestCancelled}, {"deadline", true, ErrRequestTimedOut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? Context::Background().WithTimeout(50ms) : Context::Background().WithCancel();
    // Sleeps in both cases but cancels in one; with a deadline the context must end by itself.
    std::jthread canceller([cancel = cancel, deadline = c.deadline] {
      std::this_thread::sleep_for(50ms);
      if (!deadline) cancel();
    });
    Request req = Get(srv.URL());
    req.Ctx = ctx;
    auto start = Clock::now();
    EXPECT_EQ(Fast().Do(req).err, c.want);
    // The temporary client is destroyed at the end of the line above, so this time includes
    // joining the abandoned attempt. The server alone would hold the request for 10 s.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace kit::httputils
