#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/nimbra/nimbraapi/authmode.hpp"
#include "client/nimbra/nimbraapi/clientcache.hpp"
#include "client/nimbra/nimbraapi/printername.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::nimbra::nimbraapi {
namespace {

// Only the last bracket is a cut, so brackets within a printer's own name survive: " Lab [1]
// [srv](Nimbra)" gives "Lab [1]". A name without a bracket keeps its outer spaces, and one that
// starts with its only bracket gives an empty key.
TEST(NormalisedName, CutsBeforeTheLastBracketAndTrims) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"  Office A  ", "  Office A  "},
      {"Office A [srv](Nimbra)", "Office A"},
      {" Lab [1] [srv](Nimbra)", "Lab [1]"},
      {"Lab [old] [srv](Nimbra)", "Lab [old]"},
      {"[srv](Nimbra)", ""},
      {"\tTabbed\n[x", "Tabbed"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalisedName(c.name), c.want);
  }
}

// The predicates compare the whole text and its case, so "Per-Job" and "standalone" match nothing,
// and a default-made mode is not per-job, although an unknown printer is treated as such by the
// map.
TEST(AuthMode, PredicatesMatchExactly) {
  EXPECT_TRUE(AuthModeStandalone.IsStandalone());
  EXPECT_TRUE(AuthModePerPrinter.IsPerPrinter());
  EXPECT_TRUE(AuthModePerJob.IsPerJob());
  EXPECT_FALSE(AuthMode("Per-Job").IsPerJob());
  EXPECT_FALSE(AuthMode("standalone").IsStandalone());
  EXPECT_FALSE(AuthMode().IsPerJob());
}

TEST(AuthModeMap, UnknownPrinterIsPerJobAndStoringTheSameModeLogsOnce) {
  testing_logcapture::LogCapture logs;
  AuthModeMap map;
  EXPECT_EQ(map.Get("x"), AuthModePerJob);
  // Asked twice because a miss is not remembered: the default is not stored, so each look-up logs
  // its own error.
  EXPECT_EQ(map.Get("x"), AuthModePerJob);
  EXPECT_EQ(logs.Count("PrinterAuthModeMap: failed to retrieve printer authMode. Using default value: per-job"), 2u);
  auto retrieved = logs.Find("PrinterAuthModeMap: retrieved printer auth mode");
  ASSERT_TRUE(retrieved);
  EXPECT_EQ(retrieved->Field("ok"), "false");

  map.Store("Office", AuthModePerPrinter);
  map.Store("Office", AuthModePerPrinter);
  EXPECT_EQ(logs.Count("PrinterAuthModeMap: storing auth mode"), 1u);
  map.Store("Office", AuthModeStandalone);
  EXPECT_EQ(logs.Count("PrinterAuthModeMap: storing auth mode"), 2u);
  // A missing key counts as the empty mode, so storing "" records nothing.
  map.Store("Blank", AuthMode());
  EXPECT_EQ(logs.Count("PrinterAuthModeMap: storing auth mode"), 2u);
  EXPECT_EQ(map.Get("Office"), AuthModeStandalone);
  // Still the two from the start: Office was found, and Blank was never looked up.
  EXPECT_EQ(logs.Count("PrinterAuthModeMap: failed to retrieve printer authMode. Using default value: per-job"), 2u);
}

// Answers probes from the ready switch and counts them; the print requests give empty results, as
// the cache does not call them.
class FakeClient final : public Client {
 public:
  explicit FakeClient(int id) : id(id) {}
  bool IsReady(const kit::Context&) override {
    probes++;
    return ready;
  }
  kit::Result<std::vector<api::nimbra::Printer>> QueryPrinters(const kit::Context&) override { return {}; }
  kit::Result<api::nimbra::JobResponse> SendPrintJob(const kit::Context&, api::nimbra::JobParams,
                                                     std::shared_ptr<kit::Reader>, int64_t) override {
    return {};
  }
  kit::Result<api::nimbra::ServerInfo> ServerInfo(const kit::Context&) override { return {}; }
  kit::Error Close() override {
    closes++;
    return {};
  }
  kit::Result<Printers> GetPrinters(const kit::Context&) override { return {}; }

  int id;
  std::atomic<bool> ready{true};
  std::atomic<int> probes{0}, closes{0};
};

// Holds a cache whose factory the test controls. Clients are numbered from 1 in the order they are
// made, so the client with id 1 is clients[0].
struct CacheFixture : testing::Test {
  int made = 0;
  // While this is set, the factory gives it back and makes nothing, so made and clients do not
  // change.
  kit::Error failWith;
  std::vector<std::shared_ptr<FakeClient>> clients;
  ClientCache cache{[this](const kit::Context&, const std::string&) -> kit::Result<std::shared_ptr<Client>> {
    if (failWith) return failWith;
    // Kept here with its own type as well, so that a test can switch off or inspect a client that
    // the cache is holding.
    clients.push_back(std::make_shared<FakeClient>(++made));
    return std::shared_ptr<Client>(clients.back());
  }};
  kit::Context ctx;
};

TEST_F(CacheFixture, ReadyClientIsReusedAndStaleOneReplaced) {
  testing_logcapture::LogCapture logs;
  auto a = cache.GetOrCreate(ctx, "https://srv:9164");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(cache.GetOrCreate(ctx, "https://srv:9164").value, a.value);
  EXPECT_EQ(made, 1);
  EXPECT_NE(cache.GetOrCreate(ctx, "https://other:9164").value, a.value);
  EXPECT_EQ(made, 2);

  // The next call for this key therefore probes, closes the client and makes the third one.
  clients[0]->ready = false;
  auto b = cache.GetOrCreate(ctx, "https://srv:9164");
  ASSERT_FALSE(b.err);
  EXPECT_NE(b.value, a.value);
  EXPECT_EQ(clients[0]->closes, 1);
  EXPECT_EQ(logs.Count("Closing stale cached client"), 1u);
  // The replacement is now the cached client and passes its probe.
  EXPECT_EQ(cache.GetOrCreate(ctx, "https://srv:9164").value, b.value);
}

TEST_F(CacheFixture, FailedCreationKeepsTheStaleEntryWhichIsProbedAgain) {
  ASSERT_FALSE(cache.GetOrCreate(ctx, "k").err);
  clients[0]->ready = false;
  failWith = kit::Error::New("link has expired");
  auto r = cache.GetOrCreate(ctx, "k");
  // The factory's error comes back as it is, with no context added.
  EXPECT_EQ(r.err, failWith);
  EXPECT_EQ(clients[0]->closes, 1);
  r = cache.GetOrCreate(ctx, "k");
  EXPECT_EQ(r.err, failWith);
  // The failed creation left the old client in its slot, so the second call had to probe it once
  // more.
  EXPECT_EQ(clients[0]->probes, 2);
  EXPECT_EQ(clients[0]->closes, 2);
  failWith = {};
  r = cache.GetOrCreate(ctx, "k");
  ASSERT_FALSE(r.err);
  // The id is 2, not 4, because the two failed creations did not count.
  EXPECT_EQ(static_cast<FakeClient*>(r.value.get())->id, 2);
}

// A client whose readiness probe can be held, as a stalled server holds it.
class GatedClient final : public Client {
 public:
  // Waiting on the condition variable gives up the mutex, so a second caller could enter while the
  // first is held. maxInProbe records such an overlap, which the cache's slot lock has to prevent.
  bool IsReady(const kit::Context&) override {
    std::unique_lock lock(mu);
    inProbe++;
    maxInProbe = std::max(maxInProbe, inProbe);
    // Wakes WaitForProbes, which shares this condition variable with the held probes.
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    inProbe--;
    return true;
  }
  kit::Result<std::vector<api::nimbra::Printer>> QueryPrinters(const kit::Context&) override { return {}; }
  kit::Result<api::nimbra::JobResponse> SendPrintJob(const kit::Context&, api::nimbra::JobParams,
                                                     std::shared_ptr<kit::Reader>, int64_t) override {
    return {};
  }
  kit::Result<api::nimbra::ServerInfo> ServerInfo(const kit::Context&) override { return {}; }
  kit::Error Close() override { return {}; }
  kit::Result<Printers> GetPrinters(const kit::Context&) override { return {}; }

  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // Gives false if fewer than n callers are inside the probe after ten seconds.
  bool WaitForProbes(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inProbe >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  int inProbe = 0, maxInProbe = 0;
};

TEST(ClientCache, StalledServerHoldsUpOnlyItsOwnJobs) {
  // Held from the start, so the probe blocks until Release; the first GetOrCreate below gets
  // through only because a newly made client is not probed.
  auto stalled = std::make_shared<GatedClient>();
  std::atomic<int> made{0};
  ClientCache cache([&](const kit::Context&, const std::string& key) -> kit::Result<std::shared_ptr<Client>> {
    made++;
    if (key == "https://stalled:9164") return std::shared_ptr<Client>(stalled);
    return std::shared_ptr<Client>(std::make_shared<FakeClient>(1));
  });
  kit::Context ctx;
  ASSERT_FALSE(cache.GetOrCreate(ctx, "https://stalled:9164").err);  // made, not probed

  // Two jobs for the stalled server: one probe at a time, the second waits its turn.
  std::vector<std::jthread> waiting;
  for (int i = 0; i < 2; i++) waiting.emplace_back([&] { EXPECT_FALSE(cache.GetOrCreate(ctx, "https://stalled:9164").err); });
  // Makes sure that one job is inside the probe, and so holds the slot's lock, before the other
  // server is tried.
  ASSERT_TRUE(stalled->WaitForProbes(1));

  // Meanwhile another server's client is made and probed without waiting.
  for (int i = 0; i < 2; i++) {
    auto other = cache.GetOrCreate(ctx, "https://other:9164");
    ASSERT_FALSE(other.err);
    // The first round makes the client, with 0 probes; the second finds it cached and probes it
    // once.
    EXPECT_EQ(static_cast<FakeClient*>(other.value.get())->probes, i);
  }
  EXPECT_EQ(made, 2);
  stalled->Release();
  // Destroying the threads joins them, so the counts below are final.
  waiting.clear();
  // Holds whichever way the second job went: it either took the first job's outcome or probed
  // after it, but not alongside it.
  EXPECT_EQ(stalled->maxInProbe, 1);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace client::nimbra::nimbraapi
