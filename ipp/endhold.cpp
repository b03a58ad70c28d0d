#include "ipp/endhold.hpp"

#include <algorithm>

#include "kit/ztlog/ztlog.hpp"

namespace ipp {

EndHold::EndHold(std::shared_ptr<SchedulerClock> clock, EndHoldOptions options)
    : clock_(std::move(clock)), options_(options) {
  clock_->Register(&mu_, &cv_);
}

EndHold::~EndHold() {
  Stop();
  clock_->Unregister(&mu_, &cv_);
}

void EndHold::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool EndHold::Held(int32_t ippJobID) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(ippJobID);
  return it != holds_.end() && it->second->waiting > 0;
}

void EndHold::Forget(int32_t ippJobID) {
  std::lock_guard lock(mu_);
  holds_.erase(ippJobID);
}

bool EndHold::Hold(const Request& r, int32_t ippJobID, const std::string& printer) {
  std::stop_token exchangeEnded = r.HTTPRequest ? r.HTTPRequest->Context.StopToken() : std::stop_token{};
  std::unique_lock lock(mu_);
  auto& slot = holds_[ippJobID];
  if (!slot) slot = std::make_shared<hold>();
  std::shared_ptr<hold> h = slot;
  if (h->released || stopped_) return false;
  if (h->waiting > 0) {
    h->released = h->together = true;
    // Every held answer and this one; the printer's gate stays closed until they are out.
    gates_[printer].pending += h->waiting + 1;
    cv_.notify_all();
    return true;
  }
  h->waiting++;
  auto deadline = clock_->Now() + options_.endHoldLimit;
  clock_->WaitUntil(lock, cv_, exchangeEnded, deadline, [&] { return h->released || stopped_; });
  h->waiting--;
  if (h->together) return true;
  // A client that gave up waiting polls alone with a shorter time limit than
  // the hold's (CUPS's back end waits for its answers): its next poll sees the end.
  if (!h->released && exchangeEnded.stop_requested()) {
    h->released = true;
    kit::ztlog::Devf("job %d: the client left while waiting for its end; answered at once from now", ippJobID);
    return false;
  }
  // Past the limit the client has one poller: every later request sees the end at once.
  if (!h->released && clock_->Now() >= deadline) {
    h->released = true;
    kit::ztlog::Devf("job %d: no second request for its end within the limit; answered alone", ippJobID);
  }
  return false;
}

void EndHold::AnsweredTogether(const std::string& printer) {
  std::lock_guard lock(mu_);
  printerGate& gate = gates_[printer];
  if (gate.pending > 0 && --gate.pending == 0) gate.opensAt = clock_->Now() + options_.endSettle;
  cv_.notify_all();
}

void EndHold::AwaitPrinterGate(const Request& r, const std::string& printer) {
  std::stop_token exchangeEnded = r.HTTPRequest ? r.HTTPRequest->Context.StopToken() : std::stop_token{};
  std::unique_lock lock(mu_);
  auto gateDeadline = clock_->Now() + options_.endGateLimit;
  for (;;) {
    auto it = gates_.find(printer);
    if (it == gates_.end() || stopped_ || exchangeEnded.stop_requested()) return;
    auto now = clock_->Now();
    if (it->second.pending == 0 && now >= it->second.opensAt) {
      gates_.erase(it);
      return;
    }
    if (now >= gateDeadline) return;
    auto until = it->second.pending > 0 ? gateDeadline : std::min(gateDeadline, it->second.opensAt);
    clock_->WaitUntil(lock, cv_, exchangeEnded, until, [&] {
      auto g = gates_.find(printer);
      return stopped_ || g == gates_.end() || (g->second.pending == 0 && clock_->Now() >= g->second.opensAt);
    });
  }
}

}  // namespace ipp
