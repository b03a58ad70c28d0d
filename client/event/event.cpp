/*
 * Published values are copied into every registered queue, and a consumer's loop takes them out
 * again and turns each into a callback chosen by its type. Publishing normally waits for room in a
 * full queue, which would block forever if the publisher were the queue's own consumer. A
 * thread-local pointer to the receiver active on the thread lets Publish recognise that case and
 * hold the event in the receiver instead. Next later feeds held events back, so the consumer sees
 * them in order.
 */
#include "client/event/event.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "client/util/osutil/loginchanged.hpp"
#include "kit/log/log.hpp"

namespace client::event {

// The queue that the receiver on this thread consumes, and the events this
// thread published while that queue was full.
struct QueueReceiver::State {
  // Not owned: the queue has to outlive the receiver.
  Queue* queue = nullptr;
  std::deque<std::any> pending;
  // The receiver that was active on this thread before this one, restored on destruction. Nested
  // receivers therefore have to end in reverse order, on the thread that made them.
  State* outer = nullptr;
};

namespace {

thread_local QueueReceiver::State* tlsLoop = nullptr;

bool IsOwnQueue(const Queue& q) { return tlsLoop && tlsLoop->queue == &q; }

// Keeps the loop's own events in order behind each other: once one waits, the later ones wait too.
void DeliverToOwnQueue(Queue& q, const std::any& event, const kit::log::EntryBuilder& b) {
  if (tlsLoop->pending.empty() && q.TrySend(event)) return;
  // No warning is logged when the queue has room and the event is held only because earlier ones
  // are still waiting.
  if (q.Size() >= q.Capacity()) b.Warn("Event listener buffer full");
  tlsLoop->pending.push_back(event);
}

// The pointer form of any_cast matches the exact type and yields null otherwise, so a value of an
// unlisted type falls through all branches without an exception.
void Dispatch(const std::any& value, const Handler& h) {
  auto call = [](const auto& fn, auto&&... args) {
    // Calling an empty std::function throws, so callbacks that were left unset are skipped.
    if (fn) fn(args...);
  };
  if (!value.has_value()) return;
  if (std::any_cast<PrintersInstallationFailed>(&value)) {
    call(h.OnPrinterInstallationFailed);
  } else if (auto* e = std::any_cast<PrintersInstallationSucceeded>(&value)) {
    call(h.OnPrinterInstallationSucceeded, e->PrinterNames, e->SomePrinterInstallsFailed);
  } else if (auto* e = std::any_cast<PrinterUnauthorised>(&value)) {
    call(h.OnPrinterUnauthorised, e->PrinterName, e->PrinterType);
  } else if (std::any_cast<util::osutil::LoginChangedEvent>(&value)) {
    call(h.OnUserChanged);
  } else if (auto* e = std::any_cast<CloudPrintLinkReceived>(&value)) {
    call(h.OnCloudPrintLinkReceived, e->Link);
  } else if (auto* e = std::any_cast<PrintJobCredentialsReceived>(&value)) {
    call(h.OnPrintJobCredentialsReceived, e->JobID, e->Username, e->Password);
  } else if (auto* e = std::any_cast<PrintJobSucceeded>(&value)) {
    call(h.OnPrintJobSucceeded, e->PrinterName, e->DocumentName);
  } else if (auto* e = std::any_cast<PrintJobFailed>(&value)) {
    call(h.OnPrintJobFailed, e->PrinterName, e->DocumentName, e->ErrMsg);
  } else if (auto* e = std::any_cast<SignInDeclined>(&value)) {
    call(h.OnSignInDeclined, e->JobIDs);
  } else if (auto* e = std::any_cast<SignInUnavailable>(&value)) {
    call(h.OnSignInUnavailable, e->JobIDs);
  }
}

}  // namespace

// Keeps the innermost namespace and the type: in "client::event::PrintJobFailed" the last "::" is
// at 13 and the one before at 6, so the text from 8 gives "event.PrintJobFailed". A name without
// "::", such as "int", is returned whole.
std::string TypeName(const std::any& event) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(event.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : event.type().name();
  // The demangler allocates its result with malloc; the text has been copied by now, and freeing
  // null is harmless.
  std::free(demangled);
  constexpr std::string_view anonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  // Template arguments and function signatures can contain "::" themselves, so such names are not
  // shortened.
  if (name.find_first_of("<(") != std::string::npos) return name;
  size_t last = name.rfind("::");
  if (last == std::string::npos) return name;
  // With last at 0, last - 1 would wrap round and search the whole string.
  size_t prev = last == 0 ? std::string::npos : name.rfind("::", last - 1);
  size_t start = prev == std::string::npos ? 0 : prev + 2;
  return name.substr(start, last - start) + "." + name.substr(last + 2);
}

void Bus::RegisterListener(QueuePtr queue) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(queue));
}

void Bus::Publish(std::any event) {
  if (!event.has_value()) {
    kit::log::Error("EventPublisher: an attempt to publish a nil event was made");
    return;
  }
  auto b = kit::log::WithFields("evt", TypeName(event));
  b.Debug("publishing event");
  // Publishers can run side by side, but a registration waits until they finish, including any
  // wait for room in a full queue.
  std::shared_lock lock(mu_);
  if (listeners_.empty()) {
    b.Error("No event listeners registered");
    return;
  }
  for (const auto& q : listeners_) {
    if (IsOwnQueue(*q)) {
      DeliverToOwnQueue(*q, event, b);
      continue;
    }
    // Only decides on the warning; the consumer may make room before Send, which then does not
    // wait.
    if (q->Size() >= q->Capacity()) b.Warn("Event listener buffer full");
    q->Send(event);
  }
}

Bus& DefaultBus() {
  static Bus bus;
  return bus;
}

void RegisterListener(QueuePtr queue) { DefaultBus().RegisterListener(std::move(queue)); }

void Publish(std::any event) { DefaultBus().Publish(std::move(event)); }

QueueReceiver::QueueReceiver(Queue& queue) : state_(std::make_unique<State>()) {
  state_->queue = &queue;
  state_->outer = tlsLoop;
  tlsLoop = state_.get();
}

// Events still held at this point are discarded with the state.
QueueReceiver::~QueueReceiver() { tlsLoop = state_->outer; }

// Held events enter the queue as room appears, and are taken directly once
// everything queued before them has been handled.
std::optional<std::any> QueueReceiver::Next(const std::stop_token& stop) {
  Queue& q = *state_->queue;
  auto& pending = state_->pending;
  while (!pending.empty() && q.TrySend(pending.front())) pending.pop_front();
  // Waiting is right only with nothing held; otherwise the loop could sleep while it still has
  // events to handle.
  if (pending.empty()) return q.Recv(stop);
  // TryRecv takes no stop token, so the request is checked here.
  if (stop.stop_requested()) return std::nullopt;
  // What is already in the queue was published before the held events and goes first.
  if (auto v = q.TryRecv()) return v;
  // The queue refused the held event yet has nothing to hand out, so the oldest held one is next.
  std::any v = std::move(pending.front());
  pending.pop_front();
  return v;
}

void HandlerLoop(Queue& queue, const Handler& handler, std::stop_token stop) {
  // Made on the thread that runs the callbacks, so that what they publish is recognised as the
  // loop's own.
  QueueReceiver receiver(queue);
  while (auto value = receiver.Next(stop)) Dispatch(*value, handler);
}

}  // namespace client::event
