// The in-process event bus: event types, listener queues, publishing and the handler loop.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/chan.hpp"

namespace client::event {

// A listener queue: bounded, first in first out, carrying event values of any
// type. Its owner makes it and chooses the capacity (the service's listeners use 100).
using Queue = kit::Chan<std::any>;
using QueuePtr = std::shared_ptr<Queue>;

inline constexpr size_t DefaultQueueCapacity = 100;
inline QueuePtr NewQueue(size_t capacity = DefaultQueueCapacity) { return std::make_shared<Queue>(capacity); }

// A required printer failed to install.
struct PrintersInstallationFailed {};

struct PrintersInstallationSucceeded {
  std::vector<std::string> PrinterNames;
  bool SomePrinterInstallsFailed = false;
};

struct PrinterUnauthorised {
  std::string PrinterName;
  std::string PrinterType;
};

// A valid link posted to "/parseUrl", as received.
struct CloudPrintLinkReceived {
  std::string Link;
};

// Credentials posted to "/authenticateJob"; an empty JobID stands for every waiting job.
struct PrintJobCredentialsReceived {
  std::string JobID;
  std::string Username;
  std::string Password;
};

// The person closed the sign-in dialog without signing in: the jobs that
// waited for it end cancelled.
struct SignInDeclined {
  std::vector<std::string> JobIDs;
};

// The sign-in dialog the jobs waited for could not be shown, kept breaking
// before the person answered, or its user context service could not be
// started again: they end not printed, with SignInUnavailableMessage, so that
// the queue moves on; the next job that needs sign-in asks again.
struct SignInUnavailable {
  std::vector<std::string> JobIDs;
};

// The client service stopped the user context service and started another
// one (the active session's user changed): the jobs that waited for the old
// one's sign-in dialog ask again in the new one.
struct UserContextServiceReplaced {};

// The job's state message in the print system for a job of SignInUnavailable.
inline constexpr std::string_view SignInUnavailableMessage =
    "The sign-in window could not be shown, so the print job was not sent";

struct PrintJobSucceeded {
  std::string PrinterName;  // the printer's bare name
  std::string DocumentName;
};

struct PrintJobFailed {
  std::string PrinterName;  // the printer's address on its print server
  std::string DocumentName;
  std::string ErrMsg;
};

// The key of TokenMap that holds the signed-in user name.
inline constexpr std::string_view TokenMapUsernameKey = "zentrelAuthUsername";

// Read by the job-authentication loop; TokenMap maps TokenMapUsernameKey to the
// user name and a printer's address to a new remembered token. No handler callback.
struct AuthenticationSucceeded {
  std::map<std::string, std::string> TokenMap;
};

// The printer deployment's callbacks, called on its event task one at a time.
struct Handler {
  std::function<void()> OnPrinterInstallationFailed;
  std::function<void(const std::vector<std::string>& printerNames, bool someFailed)> OnPrinterInstallationSucceeded;
  std::function<void(const std::string& printerName, const std::string& printerType)> OnPrinterUnauthorised;
  std::function<void()> OnUserChanged;
  std::function<void(const std::string& link)> OnCloudPrintLinkReceived;
  std::function<void(const std::string& jobID, const std::string& username, const std::string& password)>
      OnPrintJobCredentialsReceived;
  std::function<void(const std::string& printerName, const std::string& documentName)> OnPrintJobSucceeded;
  std::function<void(const std::string& printerName, const std::string& documentName, const std::string& errMsg)>
      OnPrintJobFailed;
  std::function<void(const std::vector<std::string>& jobIDs)> OnSignInDeclined;
  std::function<void(const std::vector<std::string>& jobIDs)> OnSignInUnavailable;
};

// Delivers every published event to every registered queue, in registration order.
class Bus {
 public:
  // Appends the queue (a queue registered twice receives every event twice); nothing removes it.
  void RegisterListener(QueuePtr queue);
  // Puts a copy of the event into every queue, waiting while a queue is full,
  // under the read lock. An empty value is refused with an ERROR line; with no
  // listener the event is dropped with an ERROR line. A publication from a
  // handler loop's own task into that loop's full queue does not wait: the
  // event is held by the loop and enters the queue once there is room.
  void Publish(std::any event);

 private:
  mutable std::shared_mutex mu_;
  std::vector<QueuePtr> listeners_;
};

// The process-wide bus.
Bus& DefaultBus();
void RegisterListener(QueuePtr queue);
void Publish(std::any event);

// The receiving side of a listener queue for the one task that consumes it.
// While it exists, events that this task publishes into its own full queue are
// held here instead of waiting (only this task could make room) and enter the
// queue, in order, as room appears. Any loop over a listener queue that may
// publish should receive through one.
class QueueReceiver {
 public:
  explicit QueueReceiver(Queue& queue);
  ~QueueReceiver();
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;

  // The next value, in queue order; nullopt when stopped or the queue is closed and drained.
  std::optional<std::any> Next(const std::stop_token& stop = {});

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Takes one value at a time from the queue and calls the matching callback,
// waiting for it to return; empty values, events without a callback
// (AuthenticationSucceeded, the authentication loop's events, anything else)
// are dropped silently. Runs until the token is stopped or the queue closed;
// the service runs it for the life of the process on a task of its own.
void HandlerLoop(Queue& queue, const Handler& handler, std::stop_token stop = {});

// An event's type name qualified by its package, as logs show it ("event.PrintJobFailed").
std::string TypeName(const std::any& event);

}  // namespace client::event
