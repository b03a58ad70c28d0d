/*
 * Sends one request repeatedly until a response is accepted, the attempts run out, or a deadline
 * or cancellation ends the wait. Do starts AttemptLoop on a task of its own and waits on a
 * condition variable; the two share a DoState, whose result and flags change only under its mutex.
 * Between attempts the loop asks the client's rules whether to retry and how long to sleep. When
 * Do gives up it first ends the shared context, which wakes a sleeping loop, and then starts
 * DrainLoop to dispose of a response that arrives too late.
 */
#include "kit/httputils/retry.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace kit::httputils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The jitter source, seeded from the clock once and shared under its lock.
struct Jitter {
  std::mutex mu;
  std::mt19937_64 rng{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  int Draw() {
    std::lock_guard lock(mu);
    return static_cast<int>(std::uniform_int_distribution<int>(0, 299)(rng));
  }
};

Jitter& SharedJitter() {
  // Never deleted, so a task still drawing while static objects are destroyed finds it alive.
  static auto* j = new Jitter;
  return *j;
}

int IndexOf(std::string_view s, const char* const* names, int n) {
  for (int i = 0; i < n; i++)
    if (s == names[i]) return i;
  return -1;
}

// Accepts digits only, with no sign, and fails on an empty string. There is no overflow check, so
// callers pass short fixed fields, here at most four digits.
bool Digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return !s.empty();
}

// Delays are read up to this many seconds, far beyond any ceiling, so that no value can overflow a duration.
constexpr int64_t kLongestSeconds = 1'000'000'000;

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch.
std::optional<int64_t> ParseIMFFixdate(std::string_view s) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first, so the fixed offsets below stay inside the string: day at 5,
  // month at 8, year at 12, time from 17 to 24.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  int day, year, hh, mm, ss;
  int month = IndexOf(s.substr(8, 3), months, 12);
  if (IndexOf(s.substr(0, 3), days, 7) < 0 || month < 0 || !Digits(s.substr(5, 2), day) ||
      !Digits(s.substr(12, 4), year) || !Digits(s.substr(17, 2), hh) || !Digits(s.substr(20, 2), mm) ||
      !Digits(s.substr(23, 2), ss))
    return std::nullopt;
  // Second 60 admits a leap second, which timegm carries into the next minute: 23:59:60 becomes
  // 00:00:00 of the following day.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return static_cast<int64_t>(timegm(&tm));
}

// What Do, the attempt task and the drain task share; it lives as long as the last of them.
struct DoState {
  RetryClient settings;  // a copy, so that the tasks never reach back into the caller's record
  std::shared_ptr<HttpClient> client;
  Request req;
  std::shared_ptr<const std::string> body;
  Context abandonCtx;
  CancelFunc abandon;

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<responseAndError> result;
  bool maxAttempts = false;
  bool cancelled = false;  // the client's Cancel
  bool ctxDone = false;    // the request's own context
  bool closed = false;     // the attempt task has ended

  void Post(responseAndError r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
};

void AttemptLoop(DoState& st, std::stop_token stop) {
  // Stopping the group ends the attempt's context, which cuts short the back-off sleep, so joining
  // the task need not wait out a long delay.
  std::stop_callback onStop(stop, [&st] { st.abandon(); });
  for (int attempt = 0;; attempt++) {
    // Checked at the top of the loop, thus after the last back-off: with MaxAttempts 3, attempts
    // 0, 1 and 2 each sleep, and attempt 3 is refused here.
    if (st.settings.MaxAttempts > 0 && attempt >= st.settings.MaxAttempts) {
      std::lock_guard lock(st.mu);
      st.maxAttempts = true;
      st.cv.notify_all();
      break;
    }
    // Each attempt gets its own copy with a fresh reader over the shared bytes, since the previous
    // attempt may have read its body to the end. GetBody can hand out further readers over the
    // same bytes.
    Request req = st.req;
    if (st.body) {
      auto body = st.body;
      req.Body = std::make_shared<SharedStringReader>(body);
      req.GetBody = [body]() -> Result<std::shared_ptr<Reader>> {
        return std::shared_ptr<Reader>(std::make_shared<SharedStringReader>(body));
      };
    }
    if (st.settings.OnAttemptFunc) st.settings.OnAttemptFunc(req, attempt);
    auto res = st.client->Do(req);
    const Response* resp = res.err ? nullptr : &res.value;
    if (st.settings.OnResponseFunc) st.settings.OnResponseFunc(resp, res.err, attempt);
    if (resp) {
      if (!st.settings.shouldRetryResponseFuncWithRetryTimes(resp, attempt)) {
        st.Post({res.value, {}});
        break;
      }
      DrainAndClose(res.value);
    }
    Duration delay = st.settings.backoffDelayFuncWithResponse(resp, attempt);
    if (!st.abandonCtx.SleepFor(delay)) {
      // Given up meanwhile: the drain task takes what this attempt left.
      st.Post({resp ? std::optional<Response>(res.value) : std::nullopt, res.err});
      break;
    }
  }
  std::lock_guard lock(st.mu);
  st.closed = true;
  st.cv.notify_all();
}

void DrainLoop(DoState& st, std::stop_token stop) {
  std::unique_lock lock(st.mu);
  // The closed flag covers an attempt task that ends without a result, as after the last allowed
  // attempt. A stop also ends the wait, and then result may be empty.
  st.cv.wait(lock, stop, [&] { return st.result.has_value() || st.closed; });
  if (!st.result || !st.result->response) return;
  Response resp = std::move(*st.result->response);
  st.result.reset();
  lock.unlock();
  if (!resp.Body) return;
  std::array<char, 32 * 1024> buf;
  while (!stop.stop_requested() && !resp.Body->Read(buf).err) {
  }
  resp.Body->Close();
}

}  // namespace

bool DefaultShouldRetryResponseFunc(const Response* resp) {
  if (!resp) return true;
  int s = resp->StatusCode;
  if (s >= 200 && s <= 299) return false;
  return s != 400 && s != 422;
}

Duration DefaultExponentialJitteredBackoffDelay(int attempt) {
  int r = SharedJitter().Draw();
  int n = std::max(attempt, 0);
  // From 2^11 on even the smallest delay passes the ceiling; stopping there keeps the shift from overflowing.
  if (n >= 11) return MaxBackoffDelay;
  // The ceiling applies after the jitter: attempt 3 with r = 150 gives 1150 << 3 = 9200 ms.
  return std::min<Duration>(milliseconds(static_cast<int64_t>(1000 + r) << n), MaxBackoffDelay);
}

std::optional<Duration> extractRetryAfter(const Response& resp, std::chrono::system_clock::time_point now) {
  std::string raw = resp.Header.Get("Retry-After");
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::nullopt;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    if (negative) return Duration::zero();
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // from_chars leaves secs at 0 when the number is out of range, so without the error test a
    // 23-digit value would mean no delay at all.
    if (ec == std::errc::result_out_of_range || secs > kLongestSeconds) secs = kLongestSeconds;
    return seconds(secs);
  }
  auto at = ParseIMFFixdate(v);
  if (!at) return std::nullopt;
  int64_t nowSecs = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  if (*at - nowSecs > kLongestSeconds) return seconds(kLongestSeconds);
  auto delay = std::chrono::system_clock::from_time_t(static_cast<time_t>(*at)) - now;
  return delay <= Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(delay);
}

std::shared_ptr<HttpClient> RetryClient::httpClient() const { return HTTPClient ? HTTPClient : DefaultClient(); }

bool RetryClient::shouldRetryResponseFunc(const Response* resp) const {
  return ShouldRetryResponseFunc ? ShouldRetryResponseFunc(resp) : DefaultShouldRetryResponseFunc(resp);
}

bool RetryClient::shouldRetryResponseFuncWithRetryTimes(const Response* resp, int attempt) const {
  if (ShouldRetryResponseFuncWithRetryTimes) return ShouldRetryResponseFuncWithRetryTimes(resp, attempt);
  return shouldRetryResponseFunc(resp);
}

Duration RetryClient::backoffDelayFunc(int attempt) const {
  return BackoffDelayFunc ? BackoffDelayFunc(attempt) : DefaultExponentialJitteredBackoffDelay(attempt);
}

Duration RetryClient::backoffDelayFuncWithResponse(const Response* resp, int attempt) const {
  // Retry-After outranks both custom back-off functions, but only when it can be read; otherwise
  // control falls through to them. A MaxRetryAfter of zero or less lifts the cap.
  if (UseRetryAfter && resp && (resp->StatusCode == 429 || resp->StatusCode == 503)) {
    if (auto d = extractRetryAfter(*resp)) return MaxRetryAfter > Duration::zero() ? std::min(*d, MaxRetryAfter) : *d;
  }
  if (BackoffDelayFuncWithResponse) return BackoffDelayFuncWithResponse(resp, attempt);
  return backoffDelayFunc(attempt);
}

Result<Response> RetryClient::Do(const Request& in) const {
  auto st = std::make_shared<DoState>();
  st->settings = *this;
  // The attempt task holds this state, so a copy of tasks kept here could make the task drop the
  // last reference to its own group, whose destructor would then join the very thread it runs on.
  st->settings.tasks.reset();
  st->client = httpClient();
  st->req = in;
  if (in.Body) {
    auto all = ReadAll(*in.Body);
    if (auto* closer = dynamic_cast<Closer*>(in.Body.get())) closer->Close();
    if (all.err) return all.err;
    st->body = std::make_shared<const std::string>(std::move(all.value));
  }
  auto start = Clock::now();
  // Derived from the caller's context, so that its values travel and its own end still counts.
  std::tie(st->abandonCtx, st->abandon) = in.Ctx.WithCancel();
  st->req.Ctx = st->abandonCtx;
  auto group = tasks ? tasks : std::make_shared<TaskGroup>();
  if (auto err = group->Go([st](std::stop_token stop) { AttemptLoop(*st, stop); })) {
    st->abandon();
    return err;
  }

  // Builds a callback that raises one flag under the lock, so that the change cannot slip between
  // the waiter's check and its sleep.
  auto flag = [st](bool DoState::*field) {
    return [st, field] {
      std::lock_guard lock(st->mu);
      (*st).*field = true;
      st->cv.notify_all();
    };
  };
  // Registered before the lock below is taken: a token already stopped runs its callback right
  // here, and the callback locks mu itself.
  std::stop_callback onCancel(Cancel, flag(&DoState::cancelled));
  std::stop_callback onCtx(in.Ctx.StopToken(), flag(&DoState::ctxDone));

  Error giveUp;
  {
    std::unique_lock lock(st->mu);
    auto ready = [&] { return st->result || st->maxAttempts || st->cancelled || st->ctxDone; };
    bool woke =
        Timeout > Duration::zero() ? st->cv.wait_until(lock, start + Timeout, ready) : (st->cv.wait(lock, ready), true);
    // Cancellation is tested before the result, so a response that arrived at the same moment
    // stays in the state for DrainLoop.
    if (!woke) {
      giveUp = ErrRequestTimedOut;
    } else if (st->cancelled) {
      giveUp = ErrRequestCancelled;
    } else if (st->ctxDone || in.Ctx.Done()) {
      // The request's context also ends the derived one, so the attempt may post its result before
      // ctxDone is raised; asking the context directly still reports the right cause.
      giveUp = in.Ctx.Err().Is(ErrDeadlineExceeded) ? ErrRequestTimedOut : ErrRequestCancelled;
    } else if (st->result) {
      responseAndError r = std::move(*st->result);
      st->result.reset();
      if (r.response) return Result<Response>(std::move(*r.response), r.err);
      return r.err;
    } else {
      giveUp = ErrMaxAttemptsExceeded;
    }
  }
  st->abandon();
  group->Go([st](std::stop_token stop) { DrainLoop(*st, stop); });
  return giveUp;
}

}  // namespace kit::httputils
