// The calls to the local CUPS scheduler against a scheduler on loopback that
// answers whole, trickles its answer or never answers.
#include <gtest/gtest.h>

#include <chrono>

#include "client/printsubmit/fakescheduler_test.hpp"
#include "client/printsubmit/spoolerjobs.hpp"
#include "client/printsubmit/testsupport_test.hpp"

namespace client::printsubmit {
namespace {

using namespace std::chrono_literals;
using printsubmit_test::FakeScheduler;
using printsubmit_test::SchedulerAt;
using Pace = FakeScheduler::Pace;

constexpr const char* kUUID = "urn:uuid:0b7e3f52-0000-4000-8000-000000000007";

// Each call is limited as a whole: a scheduler that trickles an answer which
// would take it minutes, or never answers, gives an error once the limit has
// passed, and the call's connection is closed then, not left reading.
TEST(SubmitterCupsCalls, AreLimitedAsAWhole) {
  struct Case {
    const char* name;
    Pace pace;
  } cases[] = {
      {"answered at once", Pace::Whole},
      {"trickled from its first byte", Pace::Trickle},
      {"headers at once, body trickled", Pace::TrickleBody},
      {"never answered", Pace::Silent},
  };
  // At this pace one answer takes over 20 s, so a call that waits for it shows.
  static constexpr auto kPerByte = 100ms;
  static constexpr auto kLimit = 1s;
  static constexpr auto kWellPastTheLimit = 10s;
  using Call = std::function<kit::Error()>;
  const std::pair<const char*, Call> calls[] = {
      {"Get-Jobs",
       [] {
         auto jobs = LocalSpoolerJobs(kLimit);
         if (jobs.err) return jobs.err;
         if (jobs.value.size() != 1 || jobs.value.begin()->first != kUUID ||
             jobs.value.begin()->second != SpoolerJobState::Processing)
           return kit::Error::New("not the scheduler's one processing job");
         return kit::Error();
       }},
      {"Get-Jobs and Cancel-Job",
       [] {
         auto ended = EndLocalSpoolerJobs({kUUID}, kLimit);
         if (ended.err) return ended.err;
         if (ended.value != std::vector<std::string>{kUUID}) return kit::Error::New("the job was not ended");
         return kit::Error();
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [what, call] : calls) {
      SCOPED_TRACE(std::string(c.name) + ", " + what);
      FakeScheduler scheduler(c.pace, kUUID, IPP_JSTATE_PROCESSING, kPerByte);
      SchedulerAt at(scheduler.Port());
      auto start = std::chrono::steady_clock::now();
      kit::Error err = call();
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, kWellPastTheLimit);
      if (c.pace == Pace::Whole) {
        EXPECT_FALSE(err) << err.Text();
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "the CUPS scheduler at 127.0.0.1 did not answer within 1s");
      EXPECT_GE(took, kLimit);
      EXPECT_GE(scheduler.Requests(), 1) << "the request itself went out";
      EXPECT_TRUE(printsubmit_test::WaitUntil([&] { return scheduler.ClosedByClient() == scheduler.Accepted(); }, 5s))
          << "the connection was left open";
    }
  }
}

TEST(SubmitterCupsCalls, AnUnreachableSchedulerIsAnError) {
  int port;
  {
    FakeScheduler gone(Pace::Whole, kUUID, IPP_JSTATE_PENDING, 0ms);
    port = gone.Port();
  }
  SchedulerAt at(port);
  auto jobs = LocalSpoolerJobs(1s);
  ASSERT_TRUE(jobs.err);
  EXPECT_NE(jobs.err.Text().find("cannot reach the CUPS scheduler at 127.0.0.1"), std::string::npos)
      << jobs.err.Text();
  EXPECT_FALSE(EndLocalSpoolerJobs({}, 1s).err) << "nothing to end asks nothing";
}

}  // namespace
}  // namespace client::printsubmit
