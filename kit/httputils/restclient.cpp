/*
 * Sends requests through an HttpClient between lists of hooks, and builds a ready client whose
 * spans and in-flight cap are hooks too. What belongs to one request travels in its Ctx: the
 * before-request hooks put a span and a slot there, and the after-response or error hooks find
 * them again to finish them. NewRestClient registers its hooks before the caller can add any, so
 * they run first in each list. The tracing transport works one level below and opens its span
 * under the one already in the context.
 */
#include "kit/httputils/restclient.hpp"

#include <atomic>
#include <condition_variable>
#include <set>

#include "kit/httputils/transport.hpp"
#include "kit/traceutils/trace.hpp"

namespace kit::httputils {
namespace {

using traceutils::SpanFromContext;
using traceutils::StatusCode;

// Ends the span of ctx with the outcome of the request.
void EndSpan(const Context& ctx, const Response* resp, const Error& err) {
  auto span = SpanFromContext(ctx);
  if (!span) return;
  if (resp) {
    span->SetAttribute("http.status_code", std::to_string(resp->StatusCode));
    // A response of 400 or more marks the span as failed although the request returned no error:
    // 404 sets Error, 302 leaves the status alone.
    if (resp->StatusCode >= 400) span->SetStatus(StatusCode::Error, resp->Status);
  } else {
    span->SetStatus(StatusCode::Error, err.Text());
  }
  span->End();
}

class TraceTransport final : public RoundTripper {
 public:
  explicit TraceTransport(std::shared_ptr<RoundTripper> next) : next_(std::move(next)) {}

  Result<Response> RoundTrip(const Request& req) override {
    // The request is copied because the caller's is const, and next_ must see the context that
    // carries the new span.
    Request r = req;
    r.Ctx = traceutils::StartClientSpan(req.Ctx, "HTTP " + req.Method);
    if (auto span = SpanFromContext(r.Ctx)) {
      span->SetAttribute("http.method", req.Method);
      span->SetAttribute("http.url", req.URL);
    }
    auto res = next_->RoundTrip(r);
    // The span ends when the inner transport returns, so reading the body later is not part of its
    // time.
    EndSpan(r.Ctx, res.err ? nullptr : &res.value, res.err);
    return res;
  }

 private:
  std::shared_ptr<RoundTripper> next_;
};

// The request guard: slots for requests waiting for their answers.
class Guard {
 public:
  explicit Guard(int slots) : free_(slots) {}
  // False when the context ended first.
  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    // The wait returns the value of the condition even after a stop, so a slot that is free is
    // taken although the context has already ended.
    if (!cv_.wait(lock, ctx.StopToken(), [&] { return free_ > 0; })) return false;
    free_--;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    free_++;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

// One request's claim on a slot, carried in its context; given back exactly once,
// by whichever of the after-response hook, the error hook or the end of the request comes first.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}
  ~Slot() { GiveBack(); }
  // When Acquire fails, held_ stays false and GiveBack does nothing; releasing a slot that was
  // never taken would raise the cap.
  void Take(const Context& ctx) { held_ = guard_->Acquire(ctx); }
  void GiveBack() {
    // exchange hands the old true to a single caller, so calls from several hooks and the
    // destructor release the slot once.
    if (held_.exchange(false)) guard_->Release();
  }

 private:
  std::shared_ptr<Guard> guard_;
  std::atomic<bool> held_{false};
};

// The address of this constant is the context key; its value does not matter.
const char kSlotKey = 0;

void GiveBackSlot(const Context& ctx) {
  // The context may hold no slot, which gives null here. The cast is allowed because the Slot was
  // created non-const.
  if (auto slot = std::static_pointer_cast<const Slot>(ctx.Value(&kSlotKey))) const_cast<Slot*>(slot.get())->GiveBack();
}

}  // namespace

RestClient::RestClient(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {
  if (!client_) client_ = std::make_shared<HttpClient>();
}

RestClient& RestClient::OnBeforeRequest(RequestHook hook) {
  before_.push_back(std::move(hook));
  return *this;
}

RestClient& RestClient::OnAfterResponse(ResponseHook hook) {
  after_.push_back(std::move(hook));
  return *this;
}

RestClient& RestClient::OnError(ErrorHook hook) {
  onError_.push_back(std::move(hook));
  return *this;
}

RestClient& RestClient::SetHeader(std::string_view key, std::string_view value) {
  header_.Set(key, value);
  return *this;
}

RestClient& RestClient::SetDebug(bool on) {
  debug_ = on;
  return *this;
}

RestClient& RestClient::SetLogger(kit::log::EntryBuilder logger) {
  logger_ = std::move(logger);
  return *this;
}

Result<Response> RestClient::Do(Request req) {
  // Keys are collected before merging, so defaults added in the loop do not count as the request's
  // own. A request with User-Agent "mine/2" keeps it and the default is skipped.
  std::set<std::string> own;
  for (const auto& [k, v] : req.Header.Fields()) own.insert(k);
  for (const auto& [k, v] : header_.Fields())
    if (!own.count(k)) req.Header.Add(k, v);

  auto log = [&] { return logger_ ? *logger_ : kit::log::FromContext(req.Ctx); };
  // The common way out for failures: it runs every error hook, and those see the request as the
  // before-request hooks left it.
  auto failed = [&](const Error& err) {
    for (auto& hook : onError_) hook(*this, req, err);
    if (debug_) log().WithFields("method", req.Method, "url", req.URL).WithError(err).Debug("REST request failed");
    return err;
  };

  // An error here skips the remaining before-request hooks and the send, but the error hooks still
  // run and can finish what earlier hooks started.
  for (auto& hook : before_)
    if (auto err = hook(*this, req)) return failed(err);
  // Taken after the before-request hooks, so the logged duration leaves out the wait for a slot.
  auto start = Clock::now();
  auto res = client_->Do(req);
  if (res.err) return failed(res.err);
  for (auto& hook : after_) {
    if (auto err = hook(*this, req, res.value)) {
      // The caller gets only the error and could not close the body, so it is closed here.
      res.value.Close();
      return failed(err);
    }
  }
  if (debug_) {
    log()
        .WithFields("method", req.Method, "url", req.URL, "status", res.value.StatusCode, "duration",
                    Clock::now() - start)
        .Debug("REST request");
  }
  return res;
}

std::shared_ptr<RoundTripper> NewTraceTransport(std::shared_ptr<RoundTripper> transport) {
  return std::make_shared<TraceTransport>(std::move(transport));
}

Result<std::shared_ptr<RestClient>> NewRestClient(std::shared_ptr<RoundTripper> transport, int maxInFlight,
                                                  std::string userAgent) {
  if (!transport) {
    auto t = NewTransport({});
    if (t.err) return t.err;
    transport = NewTraceTransport(t.value);
  }
  auto http = std::make_shared<HttpClient>();
  http->Transport = std::move(transport);
  auto rc = std::make_shared<RestClient>(std::move(http));

  // Registered ahead of the slot hook, so the span includes the time spent waiting for a slot.
  rc->OnBeforeRequest([](RestClient&, Request& req) {
    req.Ctx = traceutils::StartClientSpan(req.Ctx, req.Method + " " + req.URL);
    return Error{};
  });
  rc->OnAfterResponse([](RestClient&, const Request& req, Response& resp) {
    EndSpan(req.Ctx, &resp, {});
    return Error{};
  });
  rc->OnError([](RestClient&, const Request& req, const Error& err) { EndSpan(req.Ctx, nullptr, err); });

  if (maxInFlight > 0) {
    // One guard is shared by all requests of this client; the hook's capture keeps it alive.
    auto guard = std::make_shared<Guard>(maxInFlight);
    rc->OnBeforeRequest([guard](RestClient&, Request& req) {
      auto slot = std::make_shared<Slot>(guard);
      slot->Take(req.Ctx);
      req.Ctx = req.Ctx.WithValue(&kSlotKey, slot);
      return Error{};
    });
    // The slot is free again once the headers are in, so a caller that reads the body slowly does
    // not hold up other requests.
    rc->OnAfterResponse([](RestClient&, const Request& req, Response&) {
      GiveBackSlot(req.Ctx);
      return Error{};
    });
    rc->OnError([](RestClient&, const Request& req, const Error&) { GiveBackSlot(req.Ctx); });
  }
  if (!userAgent.empty()) rc->SetHeader("User-Agent", userAgent);
  return rc;
}

}  // namespace kit::httputils
