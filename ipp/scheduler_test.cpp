/*
 * Checks ordering, rescheduling and shutdown on a hand-moved clock, where advancing and then
 * calling WaitIdle makes the outcome exact without sleeping. A last test uses the real clock to
 * show that the worker wakes by itself.
 */
#include "ipp/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace ipp {
namespace {

using std::chrono::seconds;

TEST(Scheduler, RunsTasksInDueOrderOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  Scheduler s(clock);
  std::vector<int> ran;  // written on the scheduler's task, read after WaitIdle
  s.After(seconds(2), [&] { ran.push_back(2); });
  s.After(seconds(1), [&] { ran.push_back(1); });
  // Due at the same instant as the task before it, so the insertion order decides: 1, then 11.
  s.After(seconds(1), [&] { ran.push_back(11); });
  s.WaitIdle();
  EXPECT_TRUE(ran.empty());
  clock->Advance(seconds(1));
  s.WaitIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 11}));
  clock->Advance(seconds(1));
  s.WaitIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 11, 2}));
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(Scheduler, TasksScheduleTheirSuccessors) {
  auto clock = std::make_shared<ManualClock>();
  Scheduler s(clock);
  int passes = 0;
  std::function<void()> pass = [&] {
    if (++passes < 3) s.After(seconds(1), pass);
  };
  s.After(seconds(1), pass);
  // Two more steps than needed, to show that the chain ends at its third pass.
  for (int i = 0; i < 5; i++) {
    clock->Advance(seconds(1));
    s.WaitIdle();
  }
  EXPECT_EQ(passes, 3);
}

TEST(Scheduler, StopDropsWhatIsNotDueAndRefusesMore) {
  auto clock = std::make_shared<ManualClock>();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> seen = owned;
  Scheduler s(clock);
  s.After(seconds(5), [owned] { (*owned)++; });
  // The queued closure is now the sole owner, so the weak pointer expires only if Stop destroys
  // the dropped task.
  owned.reset();
  s.Stop();
  EXPECT_TRUE(seen.expired());
  EXPECT_FALSE(s.After(seconds(0), [] {}));
  s.Stop();
}

TEST(Scheduler, SteadyClockWakesForDueTasks) {
  Scheduler s;
  std::atomic<int> ran{0};
  s.After(std::chrono::milliseconds(1), [&] { ran++; });
  // Had this task run too, the count would be 101 instead of 1.
  s.After(std::chrono::hours(1), [&] { ran += 100; });
  while (ran.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace ipp
