/*
 * The tests follow events from Publish through listener queues to the handler callbacks, and check
 * order, logging and what happens when a queue is full. Simple cases publish and drain on one
 * thread. Those about waiting or stopping run the publisher or the loop on a jthread and poll with
 * a time limit. Recorded calls are compared only after the loop has ended, so the expected lists
 * are complete.
 */
#include "client/event/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "client/util/osutil/loginchanged.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::event {
namespace {

// Stands in for an event type of another package.
struct OtherEvent {};

// Polls until pred holds; false after the limit, so that a fault fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes without waiting and leaves the queue empty, so it suits only queues whose publications
// have already returned.
std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> names;
  while (auto v = q.TryRecv()) names.push_back(TypeName(*v));
  return names;
}

TEST(TypeName, QualifiedByPackage) {
  EXPECT_EQ(TypeName(PrintJobFailed{}), "event.PrintJobFailed");
  EXPECT_EQ(TypeName(util::osutil::LoginChangedEvent{}), "osutil.LoginChangedEvent");
  // A type outside any namespace keeps its plain name.
  EXPECT_EQ(TypeName(42), "int");
}

TEST(Bus, NoListenerAndNoEventAreRefusedWithAnErrorLine) {
  testing_logcapture::LogCapture logs;
  Bus bus;
  bus.Publish(PrintJobSucceeded{"Office", "a.pdf"});
  auto line = logs.Find("No event listeners registered");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::ErrorLevel);
  EXPECT_EQ(line->Field("evt"), "event.PrintJobSucceeded");

  auto q = NewQueue();
  bus.RegisterListener(q);
  logs.Clear();
  // A listener is registered by now, so the refusal can only come from the empty value.
  bus.Publish(std::any{});
  // Exactly one line: the value is refused before the "publishing event" line would be written.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].message, "EventPublisher: an attempt to publish a nil event was made");
  EXPECT_EQ(logs.Lines()[0].level, kit::log::ErrorLevel);
  EXPECT_EQ(q->Size(), 0u);
}

// One publication reaches all queues before the next begins, so the twice-registered b holds each
// event as a neighbouring pair. The bus does not filter by type: OtherEvent arrives although no
// callback exists for it.
TEST(Bus, EveryQueueReceivesEveryEventInOrder) {
  testing_logcapture::LogCapture logs;
  Bus bus;
  auto a = NewQueue(), b = NewQueue();
  bus.RegisterListener(a);
  bus.RegisterListener(b);
  bus.RegisterListener(b);
  bus.Publish(PrintJobSucceeded{"Office", "a.pdf"});
  bus.Publish(OtherEvent{});
  EXPECT_EQ(Drain(*a), (std::vector<std::string>{"event.PrintJobSucceeded", "event.OtherEvent"}));
  EXPECT_EQ(Drain(*b), (std::vector<std::string>{"event.PrintJobSucceeded", "event.PrintJobSucceeded",
                                                 "event.OtherEvent", "event.OtherEvent"}));
  // The line is written once for each publication, not for each of the three deliveries.
  EXPECT_EQ(logs.Count("publishing event"), 2u);
}

TEST(Bus, FullQueueWarnsThenBlocksUntilTheConsumerMakesRoom) {
  testing_logcapture::LogCapture logs;
  Bus bus;
  auto q = NewQueue(100);
  bus.RegisterListener(q);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(q->TrySend(i));
  std::atomic<bool> published{false};
  // This thread has no QueueReceiver, so its publication takes the waiting path instead of being
  // held.
  std::jthread publisher([&] {
    bus.Publish(PrintJobFailed{"https://srv:9164/printers/x", "a.pdf", "boom"});
    published = true;
  });
  // The warning is logged just before Send, so it shows that the publisher has found the queue
  // full.
  bool full = Eventually([&] { return logs.Count("Event listener buffer full") > 0; });
  // The jthread joins when it is destroyed, and the failed assertion below would hang there if the
  // publisher were still waiting.
  if (!full) (void)q->Recv();  // lets the publisher go, so that the failed test ends
  ASSERT_TRUE(full) << "the publisher never waited for room";
  // The queue is still full, so the publication cannot have been delivered.
  EXPECT_FALSE(published);
  EXPECT_EQ(logs.Find("Event listener buffer full")->level, kit::log::WarnLevel);
  // Taking the oldest value, 0, leaves 99 and lets the waiting event in, which brings the size
  // back to 100.
  EXPECT_EQ(std::any_cast<int>(*q->Recv()), 0);
  // Once joined, the publisher has delivered its event, so the size and the flag are final.
  publisher.join();
  EXPECT_TRUE(published);
  ASSERT_EQ(q->Size(), 100u);
  std::any last;
  while (auto v = q->TryRecv()) last = *v;
  // The event that waited ends up behind the 99 numbers still queued.
  EXPECT_EQ(std::any_cast<PrintJobFailed>(last).ErrMsg, "boom");
  EXPECT_EQ(logs.Count("Event listener buffer full"), 1u);
}

// Records the callbacks that a handler loop made, in order.
struct Recorder {
  // Guards calls while the loop's thread appends; the tests read the list without it, after the
  // loop has ended.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  Handler MakeHandler() {
    // The callbacks are given by position and must keep the order of Handler's fields. The two
    // sign-in callbacks at the end are left unset. Each lambda holds this, so the recorder has to
    // outlive the handler.
    return Handler{
        [this] { Add("installationFailed"); },
        [this](const std::vector<std::string>& names, bool some) {
          std::string s = "installed";
          for (const auto& n : names) s += " " + n;
          Add(s + (some ? " (some failed)" : ""));
        },
        [this](const std::string& p, const std::string& t) { Add("unauthorised " + p + " " + t); },
        [this] { Add("userChanged"); },
        [this](const std::string& link) { Add("link " + link); },
        [this](const std::string& id, const std::string& u, const std::string& pw) {
          Add("credentials " + id + " " + u + " " + pw);
        },
        [this](const std::string& p, const std::string& d) { Add("succeeded " + p + " " + d); },
        [this](const std::string& p, const std::string& d, const std::string& e) {
          Add("failed " + p + " " + d + " " + e);
        },
    };
  }
};

// Of the eleven queued values eight produce a call. AuthenticationSucceeded, the empty value and
// OtherEvent leave no trace and do not stop the loop.
TEST(HandlerLoop, DispatchesByTypeAndDropsTheRest) {
  Recorder rec;
  Handler handler = rec.MakeHandler();
  Queue q(100);
  const std::any events[] = {
      PrintersInstallationFailed{},
      PrintersInstallationSucceeded{{"A", "B"}, true},
      AuthenticationSucceeded{{{std::string(TokenMapUsernameKey), "alice"}}},
      PrinterUnauthorised{"Office", "nimbraprint"},
      std::any{},
      util::osutil::LoginChangedEvent{},
      OtherEvent{},
      CloudPrintLinkReceived{"nimbraprint://x"},
      PrintJobCredentialsReceived{"", "bob", "pw"},
      PrintJobSucceeded{"Office", "a.pdf"},
      PrintJobFailed{"https://srv/printers/Office", "b.pdf", "broken"},
  };
  for (const auto& e : events) ASSERT_TRUE(q.TrySend(e));
  // A closed queue still hands out what it holds, so the loop can run on the test's own thread: it
  // handles everything and then returns without a stop request.
  q.Close();
  HandlerLoop(q, handler);
  // The two blanks after "credentials" come from the empty job ID.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "installationFailed",
                           "installed A B (some failed)",
                           "unauthorised Office nimbraprint",
                           "userChanged",
                           "link nimbraprint://x",
                           "credentials  bob pw",
                           "succeeded Office a.pdf",
                           "failed https://srv/printers/Office b.pdf broken",
                       }));
}

TEST(HandlerLoop, TwoListenersEachSeeTheEventAndStopEndsTheLoop) {
  testing_logcapture::LogCapture logs;
  Bus bus;
  auto deployment = NewQueue(), auth = NewQueue();
  bus.RegisterListener(auth);
  bus.RegisterListener(deployment);
  Recorder rec;
  Handler handler = rec.MakeHandler();
  std::atomic<bool> done{false};
  // Replaces the recorder's callback to signal the test. The flag is set after the call is
  // recorded, so seeing it means the record is there.
  handler.OnPrintJobSucceeded = [&](const std::string& p, const std::string& d) {
    rec.Add("succeeded " + p + " " + d);
    done = true;
  };
  // Declared after the recorder and the handler, so on an early exit the thread is joined before
  // the objects it refers to are destroyed.
  std::jthread loop([&](std::stop_token st) { HandlerLoop(*deployment, handler, st); });
  bus.Publish(PrintJobSucceeded{"Office", "a.pdf"});
  EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the handler loop delivered nothing";
  // The loop is waiting in an empty, open queue by now; the stop request is what ends that wait.
  loop.request_stop();
  loop.join();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"succeeded Office a.pdf"}));
  // Nobody consumes this queue, and the other listener's loop took only its own copy.
  EXPECT_EQ(Drain(*auth), (std::vector<std::string>{"event.PrintJobSucceeded"}));
}

// Both places are taken at the start. Taking the link frees one, which L0 fills; L1, L2 and L3
// find the queue full and are held. The loop then handles a.pdf before L0, and the held ones
// follow as places become free.
TEST(HandlerLoop, CallbackPublishingIntoItsOwnFullQueueDoesNotWait) {
  testing_logcapture::LogCapture logs;
  Bus bus;
  // A capacity of 2 is less than the four events the callback publishes, so without holding them
  // the loop would wait for itself.
  auto own = NewQueue(2), other = NewQueue(100);
  bus.RegisterListener(own);
  bus.RegisterListener(other);
  Recorder rec;
  Handler handler = rec.MakeHandler();
  std::atomic<int> seen{0};
  handler.OnCloudPrintLinkReceived = [&](const std::string& link) {
    rec.Add("link " + link);
    // A deployment run for the link reports its results on the same bus.
    for (int i = 0; i < 4; i++) bus.Publish(PrintersInstallationSucceeded{{link + std::to_string(i)}, false});
  };
  handler.OnPrinterInstallationSucceeded = [&](const std::vector<std::string>& names, bool) {
    rec.Add("installed " + names[0]);
    seen++;
  };
  bus.Publish(CloudPrintLinkReceived{"L"});
  bus.Publish(PrintJobSucceeded{"Office", "a.pdf"});  // queued before the loop's own events
  std::jthread loop([&](std::stop_token st) { HandlerLoop(*own, handler, st); });
  EXPECT_TRUE(Eventually([&] { return seen >= 4; })) << "the handler loop's own events were not delivered";
  loop.request_stop();
  loop.join();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"link L", "succeeded Office a.pdf", "installed L0", "installed L1",
                                                 "installed L2", "installed L3"}));
  EXPECT_GE(logs.Count("Event listener buffer full"), 1u);
  // The other queue has its own copies: the two events from the test and the four from the
  // callback.
  EXPECT_EQ(Drain(*other).size(), 6u);
}

TEST(QueueReceiver, HeldEventsEnterTheQueueBehindEarlierOnes) {
  testing_logcapture::LogCapture logs;
  Bus bus;
  auto q = NewQueue(2);
  bus.RegisterListener(q);
  // Receiver and publications share the test's thread, which makes this thread the queue's
  // consumer for Publish.
  QueueReceiver receiver(*q);
  bus.Publish(1);
  bus.Publish(2);
  bus.Publish(3);  // held: the queue is full and this task is its consumer
  EXPECT_EQ(q->Size(), 2u);
  std::vector<int> got;
  // The first Next cannot place 3 in the full queue and returns 1. The second places it in the
  // freed slot and returns 2, so 3 is already queued when 4 is published.
  for (int i = 0; i < 2; i++) got.push_back(std::any_cast<int>(*receiver.Next()));
  bus.Publish(4);  // behind the held one
  while (got.size() < 4) got.push_back(std::any_cast<int>(*receiver.Next()));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q->Size(), 0u);
}

}  // namespace
}  // namespace client::event
