#include "cloud/peer/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "kit/base/chan.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/peerpair/peerpair.hpp"

namespace cloud::peer {
namespace {

using testing_peerpair::Connect;
using testing_peerpair::PairOptions;
using testing_peerpair::WaitFor;

TEST(Peer, ConnectsOverLoopbackAndCarriesMessages) {
  kit::Chan<std::shared_ptr<DataChannel>> incoming(4);
  PairOptions opts;
  opts.setupAnswerer = [&](Peer& p) {
    p.OnDataChannel([&](const std::shared_ptr<DataChannel>& dc) { incoming.TrySend(dc); });
  };
  auto pair = Connect(kit::Context::Background(), opts);
  ASSERT_TRUE(pair.Ok()) << pair.err.Text();
  auto dc = pair.value.offerer->CreateDataChannel("PING");
  ASSERT_TRUE(dc.Ok()) << dc.err.Text();
  std::atomic<bool> opened{false};
  dc.value->OnOpen([&] { opened = true; });
  auto remote = incoming.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ((*remote)->Label(), "PING");
  kit::Chan<Msg> got(4);
  (*remote)->OnMessage([&](const Msg& m) { got.TrySend(m); });
  ASSERT_TRUE(WaitFor([&] { return opened.load(); }));
  ASSERT_FALSE(dc.value->SendString("hello"));
  auto m = got.RecvFor(std::chrono::seconds(5));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->IsString());
  EXPECT_EQ(m->Binary(), "hello");
  auto stats = pair.value.offerer->FindNominatedLocalCandidateStats();
  EXPECT_TRUE(stats.Ok()) << stats.err.Text();
  EXPECT_EQ(stats.value.String(), "IP: 127.0.0.1, protocol: host, type: host");
}

}  // namespace
}  // namespace cloud::peer
