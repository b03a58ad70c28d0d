#include "ipp/jobstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace ipp {
namespace {

Job UserJob(const std::string& user) {
  Job j;
  j.RequestingUserName = user;
  return j;
}

TEST(JobStore, IdsCountUpAndAreNeverReused) {
  inMemoryJobStore s;
  EXPECT_EQ(s.StoreJob(UserJob("a")).value, 1);
  EXPECT_EQ(s.StoreJob(UserJob("a")).value, 2);
  EXPECT_FALSE(s.DeleteJob(1));
  EXPECT_EQ(s.StoreJob(UserJob("a")).value, 3);
  EXPECT_EQ(s.String(), "jobCount: 2, lastJobID: 3");
  auto got = s.GetJob(3);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.IPPId, 3);
}

TEST(JobStore, Errors) {
  inMemoryJobStore s;
  EXPECT_EQ(s.GetJob(7).err.Text(), "job 7 not found in store");
  EXPECT_EQ(s.GetJob(7).value.IPPId, 0);
  EXPECT_FALSE(s.DeleteJob(7));

  int32_t id = s.StoreJob(UserJob("a")).value;
  Job j = s.GetJob(id).value;
  ASSERT_FALSE(s.DeleteJob(id));
  j.State = 9;
  EXPECT_EQ(s.UpdateJob(j).Text(), "job 1 doesnt exist in store");
  EXPECT_TRUE(s.GetJob(id).err);
}

TEST(JobStore, UpdateReplacesTheWholeRecord) {
  inMemoryJobStore s;
  int32_t id = s.StoreJob(UserJob("a")).value;
  Job j = s.GetJob(id).value;
  j.State = 9;
  j.ImpressionsCompleted = 4;
  ASSERT_FALSE(s.UpdateJob(j));
  EXPECT_EQ(s.GetJob(id).value.State, 9);
  EXPECT_EQ(s.GetJob(id).value.ImpressionsCompleted, 4);
}

TEST(JobStore, UserJobsMatchTheNameExactly) {
  inMemoryJobStore s;
  s.StoreJob(UserJob("alice"));
  s.StoreJob(UserJob("Alice"));
  s.StoreJob(UserJob(""));
  s.StoreJob(UserJob("alice"));
  auto ids = [&](const std::string& user) {
    std::vector<int32_t> out;
    for (const auto& j : s.UserJobs(user)) out.push_back(j.IPPId);
    return out;
  };
  EXPECT_THAT(ids("alice"), ::testing::UnorderedElementsAre(1, 4));
  EXPECT_THAT(ids("ALICE"), ::testing::IsEmpty());
  EXPECT_THAT(ids(""), ::testing::ElementsAre(3));
}

TEST(JobStore, ParallelStoresGetEachIdOnce) {
  inMemoryJobStore s;
  std::vector<int32_t> ids(100);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 100; i++)
      tasks.emplace_back([&s, &ids, i] { ids[i] = s.StoreJob(UserJob("u")).value; });
  }
  std::ranges::sort(ids);
  for (int i = 0; i < 100; i++) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(s.UserJobs("u").size(), 100u);
  EXPECT_EQ(s.String(), "jobCount: 100, lastJobID: 100");
}

}  // namespace
}  // namespace ipp

namespace ipp {
namespace {

// The mark as a file would keep it: one value shared by the runs.
struct markFile {
  int32_t value = 0;
  std::vector<int32_t> saved;
  JobIDMark Mark() {
    return JobIDMark{[this] { return value; },
                     [this](int32_t id) {
                       value = id;
                       saved.push_back(id);
                       return kit::Error();
                     }};
  }
};

// The mark is kept a block of ids ahead, so that only the first id of a block
// waits for it, and every id of a later run is above all the earlier run gave.
TEST(JobStore, IdsContinueAcrossRunsAndRestoredJobsKeepTheirs) {
  markFile mark;
  {
    inMemoryJobStore first(mark.Mark());
    for (int32_t want = 1; want <= kJobIDBlock + 1; want++) ASSERT_EQ(first.StoreJob(UserJob("a")).value, want);
  }
  EXPECT_EQ(mark.saved, (std::vector<int32_t>{kJobIDBlock, 2 * kJobIDBlock}));

  inMemoryJobStore second(mark.Mark());
  // A job of the first run, taken back under its own id.
  Job old = UserJob("a");
  old.IPPId = 2;
  ASSERT_FALSE(second.RestoreJob(old));
  EXPECT_EQ(second.GetJob(2).value.RequestingUserName, "a");
  // A new job never answers for an old one.
  int32_t next = 2 * kJobIDBlock + 1;
  EXPECT_EQ(second.StoreJob(UserJob("b")).value, next);
  EXPECT_EQ(second.GetJob(2).value.RequestingUserName, "a");
  EXPECT_EQ(mark.value, 3 * kJobIDBlock);

  // A restored id above the mark moves the mark, so that the next id is above it too.
  Job later = UserJob("c");
  later.IPPId = 4 * kJobIDBlock;
  ASSERT_FALSE(second.RestoreJob(later));
  EXPECT_GE(mark.value, 4 * kJobIDBlock);
  EXPECT_EQ(second.StoreJob(UserJob("d")).value, 4 * kJobIDBlock + 1);
  EXPECT_GE(mark.value, 4 * kJobIDBlock + 1);

  Job none;
  EXPECT_TRUE(second.RestoreJob(none));
}

}  // namespace
}  // namespace ipp
