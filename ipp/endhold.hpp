// The hold of job ends for CUPS's two pollers: an end not printed goes out to a
// poller only together with a second one, and the printer's attributes wait
// until both have read it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ipp/model.hpp"
#include "ipp/scheduler.hpp"

namespace ipp {

struct EndHoldOptions {
  // See OperationOptions.
  SchedulerClock::duration endHoldLimit = std::chrono::seconds(65);
  SchedulerClock::duration endSettle = std::chrono::milliseconds(500);
  SchedulerClock::duration endGateLimit = std::chrono::seconds(5);
};

// CUPS's ipp back end polls a job on two connections and reports an end not
// printed truthfully only when its second poller reads it; an end its first
// poller reads alone it reports as printed. The held answers go out together
// once the second request comes, so that the second poller reads the end no
// later than the first: the first then still asks for the printer's
// attributes before it ends the job, which wait (AwaitPrinterGate) until the
// second has had time to mark the job as cancelled at the printer.
class EndHold {
 public:
  EndHold(std::shared_ptr<SchedulerClock> clock, EndHoldOptions options);
  ~EndHold();
  EndHold(const EndHold&) = delete;
  EndHold& operator=(const EndHold&) = delete;

  // Holds the request until a second one for the job waits, the limit
  // passes, the request's exchange ends or Stop; true when it was answered
  // together with another, and AnsweredTogether must then follow its answer.
  bool Hold(const Request& r, int32_t ippJobID, const std::string& printer);
  // An answer of an end answered together has gone out.
  void AnsweredTogether(const std::string& printer);
  // Waits while the printer's gate is closed: from an end answered together
  // until its answers are out and endSettle has passed.
  void AwaitPrinterGate(const Request& r, const std::string& printer);
  // True while a request for the job is held.
  bool Held(int32_t ippJobID);
  // Drops the job's hold; a request held meanwhile keeps its own share.
  void Forget(int32_t ippJobID);
  // Answers every held request; nothing is held from then on.
  void Stop();

 private:
  struct hold {
    int waiting = 0;
    bool released = false;
    bool together = false;
  };
  struct printerGate {
    int pending = 0;  // answers of an end not yet written
    SchedulerClock::time_point opensAt;
  };

  std::shared_ptr<SchedulerClock> clock_;
  EndHoldOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int32_t, std::shared_ptr<hold>> holds_;
  std::map<std::string, printerGate> gates_;
  bool stopped_ = false;
};

}  // namespace ipp
