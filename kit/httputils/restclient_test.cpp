/*
 * Runs clients from NewRestClient, and one plain RestClient, against local servers to check spans,
 * hook order, default headers, the in-flight cap and debug logging. Spans are collected by a
 * Recorder whose tracer is put into the request's context. The cap tests use a Gate inside the
 * server's handler: requests stop there until the test opens it, so the test decides how many are
 * unanswered at a time. Failed sends are provoked with the port of a server that has already been
 * destroyed.
 */
#include "kit/httputils/restclient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/httputils/transport.hpp"
#include "kit/traceutils/trace.hpp"
#include "testing/httpclienttest/server.hpp"

namespace kit::httputils {
namespace {

using namespace std::chrono_literals;
using testing_httpclienttest::Exchange;
using testing_httpclienttest::Server;
using traceutils::Recorder;
using traceutils::SpanData;
using traceutils::StatusCode;

Request Get(const std::string& url, Context ctx = {}) {
  Request r;
  r.URL = url;
  r.Ctx = ctx;
  return r;
}

// Gives the first match or null. The pointer leads into spans, so that vector must outlive it.
const SpanData* Named(const std::vector<SpanData>& spans, const std::string& name) {
  for (const auto& s : spans)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(NewRestClient, SpansHooksAndUserAgent) {
  // The handler sends the received User-Agent back as the body, which shows what really went over
  // the wire.
  Server srv([](Exchange& ex) { ex.Respond(ex.Target() == "/missing" ? 404 : 200, {}, ex.Header("User-Agent")); });
  // With no transport given, the client builds a traced one; that is where the inner "HTTP GET"
  // span comes from.
  auto rc = NewRestClient(nullptr, 0, "nimbra-test/1");
  ASSERT_FALSE(rc.err) << rc.err.Text();
  std::vector<std::string> order;
  rc.value->OnBeforeRequest([&](RestClient&, Request& req) {
    // The default headers are merged before any hook runs, so the hook already sees the final
    // User-Agent.
    order.push_back("before " + req.Header.Get("User-Agent"));
    return Error{};
  });
  rc.value->OnAfterResponse([&](RestClient&, const Request&, Response& resp) {
    order.push_back("after " + std::to_string(resp.StatusCode));
    return Error{};
  });
  Recorder rec;
  Context ctx = traceutils::WithTracer(Context::Background(), rec.tracer());

  struct Case {
    const char* name;
    std::string path;
    std::string userAgent;  // the request's own
    int status;
    std::string seenAgent;
  } cases[] = {
      {"default agent", "/ok", "", 200, "nimbra-test/1"},
      {"own agent kept", "/ok", "mine/2", 200, "mine/2"},
      {"error status", "/missing", "", 404, "nimbra-test/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    Request req = Get(srv.URL() + c.path, ctx);
    if (!c.userAgent.empty()) req.Header.Set("User-Agent", c.userAgent);
    auto res = rc.value->Do(req);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value.StatusCode, c.status);
    EXPECT_EQ(ReadAll(*res.value.Body).value, c.seenAgent);
    EXPECT_EQ(order, (std::vector<std::string>{"before " + c.seenAgent, "after " + std::to_string(c.status)}));

    auto spans = rec.Ended();
    const SpanData* outer = Named(spans, "GET " + srv.URL() + c.path);
    const SpanData* inner = Named(spans, "HTTP GET");
    ASSERT_TRUE(outer && inner);
    EXPECT_EQ(outer->kind, traceutils::SpanKind::Client);
    // The transport's span must hang under the client's, which proves that the context set by the
    // hook reached the transport.
    EXPECT_EQ(inner->parentSpanID, outer->spanID);
    EXPECT_EQ(outer->status, c.status >= 400 ? StatusCode::Error : StatusCode::Unset);
    EXPECT_EQ(inner->status, outer->status);
    // A fresh recorder for each case: two cases use /ok, and Named would otherwise find the span
    // of the earlier one. The context must be rebuilt as well, because it carries the old
    // recorder's tracer.
    rec = Recorder();
    ctx = traceutils::WithTracer(Context::Background(), rec.tracer());
  }
}

TEST(NewRestClient, FailuresReachTheErrorHooks) {
  uint16_t port;
  {
    // The server lives only inside this block. Afterwards its port has no listener and connecting
    // to it fails.
    Server gone([](Exchange&) {});
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto rc = NewRestClient(std::make_shared<Transport>(), 0, "");
  ASSERT_FALSE(rc.err);
  std::vector<std::string> errors;
  rc.value->OnError([&](RestClient&, const Request&, const Error& err) { errors.push_back(err.Text()); });
  Recorder rec;
  auto res = rc.value->Do(Get(url, traceutils::WithTracer(Context::Background(), rec.tracer())));
  ASSERT_TRUE(res.err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], res.err.Text());
  auto spans = rec.Ended();
  // The single span is the client's own; a transport passed in is used as it is, without a second
  // span.
  ASSERT_EQ(spans.size(), 1u) << "a given transport is not traced";
  EXPECT_EQ(spans[0].status, StatusCode::Error);

  // A before-request hook's error stops the request.
  Server srv([](Exchange& ex) { ex.Respond(200, {}, ""); });
  rc.value->OnBeforeRequest([](RestClient&, Request&) { return Error::New("not now"); });
  EXPECT_EQ(rc.value->Do(Get(srv.URL())).err.Text(), "not now");
  // The server was never reached, so the hook's error came before the send.
  EXPECT_EQ(srv.Requests(), 0);
}

// Answers are held back until the test lets them go.
class Gate {
 public:
  // Holds a request until a permit is there. waiting_ counts the requests held now, arrived_ all
  // that ever came, and open_ the permits left. A request released because the server is stopping
  // uses up no permit.
  void Pass(Exchange& ex) {
    std::unique_lock lock(mu_);
    waiting_++;
    arrived_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ > 0 || ex.Stopping(); });
    if (open_ > 0) open_--;
    waiting_--;
    // Unlocked before answering, so that sending does not block other handlers or the test.
    lock.unlock();
    ex.Respond(200, {}, "done");
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Waits until n requests in all have arrived.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    // arrived_ never falls, so n counts from the start: WaitFor(3) after WaitFor(2) waits for one
    // more request.
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open(int n) {
    std::lock_guard lock(mu_);
    // Permits add up, so one given early lets a later request through.
    open_ += n;
    // Handlers and WaitFor share cv_, so all are woken and each checks its own condition.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, arrived_ = 0, open_ = 0;
};

TEST(NewRestClient, InFlightCap) {
  Gate gate;
  Server srv([&](Exchange& ex) { gate.Pass(ex); });
  auto rc = NewRestClient(std::make_shared<Transport>(), 2, "");
  ASSERT_FALSE(rc.err);
  std::atomic<int> done{0};
  {
    // The threads are joined at the end of this block, so done has its final value when it is
    // checked below.
    std::vector<std::jthread> calls;
    for (int i = 0; i < 3; i++) {
      calls.emplace_back([&] {
        auto res = rc.value->Do(Get(srv.URL()));
        EXPECT_FALSE(res.err) << res.err.Text();
        if (!res.err) {
          EXPECT_EQ(ReadAll(*res.value.Body).value, "done");
        }
        done++;
      });
    }
    gate.WaitFor(2);
    // Gives the third request time to go out if the cap failed to hold it; checking at once could
    // pass just because it was late.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.Waiting(), 2) << "a third request went out while two were waiting";
    EXPECT_EQ(srv.Requests(), 2);
    // One answer frees one slot, and that lets the third request go out.
    gate.Open(1);
    gate.WaitFor(3);  // the third now reaches the server
    EXPECT_EQ(srv.Requests(), 3);
    // Two requests are still held, the third and one of the first pair. Without these permits the
    // joins would not finish.
    gate.Open(2);
  }
  EXPECT_EQ(done.load(), 3);
}

TEST(NewRestClient, FailedRequestsGiveTheirSlotBack) {
  uint16_t port;
  {
    Server gone([](Exchange&) {});
    port = gone.Port();
  }
  Server srv([](Exchange& ex) { ex.Respond(200, {}, "ok"); });
  auto rc = NewRestClient(std::make_shared<Transport>(), 1, "");
  ASSERT_FALSE(rc.err);
  // With a cap of 1, a slot lost in the first failure would leave the next call waiting instead of
  // failing.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(rc.value->Do(Get("http://127.0.0.1:" + std::to_string(port) + "/")).err);
  // An after-response hook that fails still gives the slot back.
  rc.value->OnAfterResponse([](RestClient&, const Request& req, Response&) {
    // Added after the client's own hooks, so the slot is already back when this one fails. The
    // error hook then tries to give it back again, which must have no effect.
    return req.URL.find("/refuse") != std::string::npos ? Error::New("refused by hook") : Error{};
  });
  EXPECT_EQ(rc.value->Do(Get(srv.URL() + "/refuse")).err.Text(), "refused by hook");
  // This call needs the only slot, so its success shows that the slot came back.
  auto res = rc.value->Do(Get(srv.URL()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value.StatusCode, 200);
}

TEST(NewRestClient, WaitingForASlotEndsWithTheContext) {
  Gate gate;
  Server srv([&](Exchange& ex) { gate.Pass(ex); });
  auto rc = NewRestClient(std::make_shared<Transport>(), 1, "");
  ASSERT_FALSE(rc.err);
  // Takes the only slot and keeps it while the gate holds its answer. The thread is declared after
  // gate and srv, so it is joined before they are destroyed.
  std::jthread first([&] { EXPECT_FALSE(rc.value->Do(Get(srv.URL())).err); });
  // Once the first request has arrived it surely has the slot, so the second cannot get it
  // instead.
  gate.WaitFor(1);
  // The second request's context ends while it waits: it goes ahead without a slot.
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  auto res = rc.value->Do(Get(srv.URL(), ctx));
  // The second request waits 50 ms for the slot and then sends with a context that has ended, so
  // the error is the deadline and the call does not hang.
  EXPECT_TRUE(res.err.Is(ErrDeadlineExceeded)) << res.err.Text();
  gate.Open(1);
}

TEST(RestClient, DebugModeLogsEachRequest) {
  Server srv([](Exchange& ex) { ex.Respond(204, {}, ""); });
  auto out = std::make_shared<StringWriter>();
  auto logger = kit::log::Logger::New();
  logger->SetWriter(out);
  RestClient rc(std::make_shared<HttpClient>());
  // A logger set on the client is used in place of the one from the request's context; the
  // component field in the output proves it.
  rc.SetDebug(true).SetLogger(logger->WithFields("component", "test"));
  auto res = rc.Do(Get(srv.URL() + "/x"));
  ASSERT_FALSE(res.err);
  std::string text = out->str();
  EXPECT_NE(text.find("REST request"), std::string::npos) << text;
  EXPECT_NE(text.find("status=204"), std::string::npos) << text;
  EXPECT_NE(text.find("component=test"), std::string::npos) << text;
}

}  // namespace
}  // namespace kit::httputils
