/*
 * Exercises blocking, closing, timeouts and hand-off of the channel with real threads. Short
 * sleeps give a sender time to block, and joining the thread settles its flag before it is read.
 */
#include "kit/base/chan.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Chan, BoundedBlocksUntilReceived) {
  kit::Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    ch.Send(3);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  // Frees one of the two slots, which lets the blocked Send finish.
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
}

TEST(Chan, CloseDrainsThenEnds) {
  kit::Chan<std::string> ch(4);
  ch.Send("a");
  ch.Close();
  // Fails because of the close, not for lack of room: one of four slots is in use.
  EXPECT_FALSE(ch.Send("b"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, RecvStopsOnDeadlineAndToken) {
  kit::Chan<int> ch(1);
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
  kit::Context bg;
  auto [ctx, cancel] = bg.WithTimeout(10ms);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    src.request_stop();
  });
  EXPECT_EQ(ch.Recv(src.get_token()), std::nullopt);
}

TEST(Chan, HandOffWaitsForReceiver) {
  kit::Chan<int> ch(0);
  // With capacity 0 a TrySend needs a receiver that is already waiting.
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<bool> done{false};
  std::jthread t([&] {
    ch.Send(7);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(done);
}

TEST(Chan, ManyProducersLoseNothing) {
  kit::Chan<int> ch(3);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 8; p++)
    producers.emplace_back([&, p] {
      for (int k = 0; k < 500; k++) ch.Send(p * 1000 + k);
    });
  long sum = 0;
  // Receives exactly 4000 values and the channel is not closed, so a lost value would hang here.
  // The sum ignores arrival order and should be 14998000.
  for (int k = 0; k < 8 * 500; k++) sum += *ch.Recv();
  long want = 0;
  for (int p = 0; p < 8; p++)
    for (int k = 0; k < 500; k++) want += p * 1000 + k;
  EXPECT_EQ(sum, want);
}

}  // namespace
