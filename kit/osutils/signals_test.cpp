#include "kit/osutils/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace kit::osutils {
namespace {

using namespace std::chrono_literals;

TEST(SignalNotifierTest, DeliversListedSignalsToTheQueue) {
  Chan<int> queue(1);
  {
    SignalNotifier notifier(queue, {SIGUSR1, SIGUSR2});
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_EQ(queue.RecvFor(10s), SIGUSR2);
    // A full queue drops further signals instead of blocking anything.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(queue.RecvFor(10s), SIGUSR1);
  }
  // The default action is back once the notifier is gone.
  struct sigaction current {};
  ::sigaction(SIGUSR1, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace kit::osutils
