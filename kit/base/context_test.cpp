/*
 * Checks value lookup, the direction of cancellation and the deadline paths, using short real
 * timeouts. Upper time bounds are generous, so they catch a wait that was not cut short rather
 * than measure precision.
 */
#include "kit/base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Only the addresses of these serve as keys; their contents are not read.
int keyA, keyB;

TEST(Context, ValuesChain) {
  kit::Context bg;
  auto c1 = bg.WithValue(&keyA, std::make_shared<int>(1));
  auto c2 = c1.WithValue(&keyB, std::make_shared<int>(2)).WithValue(&keyA, std::make_shared<int>(3));
  EXPECT_EQ(*std::static_pointer_cast<const int>(c2.Value(&keyA)), 3);
  EXPECT_EQ(*std::static_pointer_cast<const int>(c2.Value(&keyB)), 2);
  // Deriving c2 left c1 as it was, although both use keyA.
  EXPECT_EQ(*std::static_pointer_cast<const int>(c1.Value(&keyA)), 1);
  EXPECT_EQ(c1.Value(&keyB), nullptr);
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  kit::Context bg;
  auto [parent, cancelParent] = bg.WithCancel();
  // The value node in between checks that cancellation also passes through nodes without a state
  // of their own.
  auto [child, cancelChild] = parent.WithValue(&keyA, nullptr).WithCancel();
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // The first child is already cancelled, so a fresh one is needed to observe the parent's
  // cancellation.
  auto [child2, cancel2] = parent.WithCancel();
  cancelParent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(child2.Err().Is(kit::ErrCanceled));
  EXPECT_TRUE(child2.StopToken().stop_requested());
  EXPECT_FALSE(bg.Done());
}

TEST(Context, DeadlineStopsTokenAndSleep) {
  kit::Context bg;
  auto [ctx, cancel] = bg.WithTimeout(30ms);
  auto start = kit::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(kit::Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Err().Is(kit::ErrDeadlineExceeded));
  EXPECT_TRUE(ctx.StopToken().stop_requested());
  // A child inherits the earlier deadline.
  auto [child, c2] = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(kit::ErrDeadlineExceeded));
}

// The one-hour deadline is added first, so the timer thread may already be waiting for it when the
// 20 ms one arrives and must be woken.
TEST(Context, LaterShorterDeadlineFiresFirst) {
  kit::Context bg;
  auto [slow, c1] = bg.WithTimeout(1h);
  auto [fast, c2] = bg.WithTimeout(20ms);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto start = kit::Clock::now();
  // Waits on the token alone, so only the timer thread can end the wait.
  cv.wait_for(lock, fast.StopToken(), 30s, [] { return false; });
  // The limit lies below the 30 s wait, so running into that timeout fails the test.
  EXPECT_LT(kit::Clock::now() - start, 10s);
  EXPECT_TRUE(fast.StopToken().stop_requested());
  EXPECT_FALSE(slow.Done());
}

}  // namespace
