// The spooler's jobs on Linux: the local CUPS scheduler.
#include <cups/cups.h>
#include <cups/ipp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "client/printsubmit/spoolerjobs.hpp"
#include "kit/base/format.hpp"

namespace client::printsubmit {

namespace {

using Clock = std::chrono::steady_clock;

// A scheduler that stops answers nothing; the caller then treats the spooler as unknown.
constexpr auto kConnectLimit = std::chrono::milliseconds(3000);

struct HTTPClose {
  void operator()(http_t* h) const { httpClose(h); }
};
struct IPPDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Connection = std::unique_ptr<http_t, HTTPClose>;
using Response = std::unique_ptr<ipp_t, IPPDelete>;

std::string LastError() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : ippErrorString(cupsLastError());
}

// The caller's scheduler settings: libcups keeps them per thread, and the
// exchange runs on a thread of its own.
struct Scheduler {
  std::string server;
  int port = 0;
  http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
  std::string user;
};

// One exchange with the scheduler, limited as a whole. libcups limits each
// wait, not the answer: a scheduler that trickles its answer a byte at a time
// holds a call for as long as it likes. So the exchange runs on a thread of
// its own, the caller waits for it until the deadline and goes on, and the
// connection's socket is shut down then, which ends whatever read or write
// libcups is in, so that the thread ends soon after.
template <typename T>
class BoundedCall {
 public:
  using Exchange = std::function<kit::Result<T>(http_t*)>;

  static kit::Result<T> Run(kit::Duration limit, Exchange exchange) {
    auto call = std::shared_ptr<BoundedCall>(new BoundedCall());
    call->deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    Scheduler s{cupsServer(), ippPort(), cupsEncryption(), cupsUser()};
    std::string server = s.server;
    std::thread([call, s = std::move(s), exchange = std::move(exchange)] {
      kit::Result<T> result = call->exchangeWith(s, exchange);
      std::lock_guard lock(call->mu_);
      call->result_ = std::move(result);
      call->done_ = true;
      call->releaseSocket();
      call->cv_.notify_all();
    }).detach();

    std::unique_lock lock(call->mu_);
    bool done = call->cv_.wait_until(lock, call->deadline_, [&] { return call->done_; });
    // A failure past the deadline is the deadline's, whichever came first to say so.
    if (done && (!call->result_.err || Clock::now() < call->deadline_)) return std::move(call->result_);
    call->abandoned_ = true;
    if (call->socket_ >= 0) ::shutdown(call->socket_, SHUT_RDWR);
    return kit::Errorf("the CUPS scheduler at %s did not answer within %v", server, limit);
  }

 private:
  BoundedCall() = default;

  kit::Result<T> exchangeWith(const Scheduler& s, const Exchange& exchange) {
    cupsSetUser(s.user.c_str());
    cupsSetEncryption(s.encryption);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    int connectMillis = static_cast<int>(std::clamp<int64_t>(left.count(), 1, kConnectLimit.count()));
    Connection http(httpConnect2(s.server.c_str(), s.port, nullptr, AF_UNSPEC, s.encryption, 1, connectMillis, nullptr));
    if (!http) return kit::Errorf("cannot reach the CUPS scheduler at %s: %s", s.server, LastError());
    {
      // A socket of our own on the connection: its number cannot pass to
      // another connection of the process while the caller may shut it down.
      std::lock_guard lock(mu_);
      socket_ = ::dup(httpGetFd(http.get()));
      if (abandoned_) return kit::Errorf("the CUPS scheduler at %s did not answer in time", s.server);
    }
    // No single wait outlasts the deadline by much either; the shutdown ends it first.
    double seconds = std::chrono::duration<double>(deadline_ - Clock::now()).count();
    httpSetTimeout(http.get(), std::max(seconds, 0.0) + 0.5, nullptr, nullptr);
    return exchange(http.get());
  }

  // Under mu_.
  void releaseSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool done_ = false;
  bool abandoned_ = false;
  int socket_ = -1;
  kit::Result<T> result_;
};

struct SchedulerJob {
  int id = 0;
  std::string uuid;
  int state = 0;
};

// The scheduler's jobs of one which-jobs kind. "not-completed" holds every job
// the scheduler may still send, however long its history: a listing of all
// jobs is cut short by the scheduler on a machine with many ended ones.
kit::Result<std::vector<SchedulerJob>> GetJobs(http_t* http, const char* which) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  static const char* const attrs[] = {"job-id", "job-uuid", "job-state"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, attrs);
  Response response(cupsDoRequest(http, request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
    return kit::Errorf("Get-Jobs (%s) of the CUPS scheduler: %s", which, LastError());

  std::vector<SchedulerJob> jobs;
  SchedulerJob job;
  auto flush = [&] {
    if (!job.uuid.empty() && job.state != 0) jobs.push_back(job);
    job = SchedulerJob{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    const char* name = ippGetName(a);
    if (!name) {  // the end of one job's group
      flush();
      continue;
    }
    std::string_view n = name;
    if (n == "job-uuid" && ippGetValueTag(a) == IPP_TAG_URI) {
      const char* v = ippGetString(a, 0, nullptr);
      job.uuid = v ? v : "";
    } else if (n == "job-state" && ippGetValueTag(a) == IPP_TAG_ENUM) {
      job.state = ippGetInteger(a, 0);
    } else if (n == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
      job.id = ippGetInteger(a, 0);
    }
  }
  flush();
  return jobs;
}

}  // namespace

kit::Result<SpoolerJobs> LocalSpoolerJobs(kit::Duration limit) {
  return BoundedCall<SpoolerJobs>::Run(limit, [](http_t* http) -> kit::Result<SpoolerJobs> {
    SpoolerJobs jobs;
    // The cancelled ones first: a job's later state wins.
    for (const char* which : {"canceled", "not-completed"}) {
      auto got = GetJobs(http, which);
      if (got.err) return got.err;
      for (const SchedulerJob& j : got.value) {
        jobs[j.uuid] = j.state <= IPP_JSTATE_HELD       ? SpoolerJobState::Pending
                       : j.state <= IPP_JSTATE_STOPPED  ? SpoolerJobState::Processing
                       : j.state == IPP_JSTATE_CANCELED ? SpoolerJobState::Canceled
                                                        : SpoolerJobState::Ended;
      }
    }
    return jobs;
  });
}

kit::Result<std::vector<std::string>> EndLocalSpoolerJobs(const std::set<std::string>& jobUUIDs, kit::Duration limit) {
  using Ended = std::vector<std::string>;
  if (jobUUIDs.empty()) return Ended{};
  return BoundedCall<Ended>::Run(limit, [jobUUIDs](http_t* http) -> kit::Result<Ended> {
    Ended ended;
    auto got = GetJobs(http, "not-completed");
    if (got.err) return got.err;
    kit::Error firstErr;
    for (const SchedulerJob& j : got.value) {
      if (!jobUUIDs.contains(j.uuid) || j.id <= 0) continue;
      ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
      std::string uri = kit::Sprintf("ipp://localhost/jobs/%d", j.id);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
      Response response(cupsDoRequest(http, request, "/jobs/"));
      // A job that ended meanwhile is no failure.
      if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_POSSIBLE &&
          cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        if (!firstErr) firstErr = kit::Errorf("Cancel-Job %d of the CUPS scheduler: %s", j.id, LastError());
        continue;
      }
      ended.push_back(j.uuid);
    }
    if (firstErr) return firstErr;
    return ended;
  });
}

}  // namespace client::printsubmit
