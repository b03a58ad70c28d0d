/*
 * Runs the journal against real files in a temporary folder and checks what survives from one
 * opening to the next. A test records jobs or writes the file by hand, opens the journal again
 * with the same path, and compares lookups, the entry count and the text on disk. Opening does
 * work of its own: it skips damaged lines, drops entries past the limits and leaves a tidy file
 * behind. A clock owned by the test moves time forward without waiting.
 */
#include "ipp/delivered.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ipp {
namespace {

struct Folder {
  std::string path;
  // mkdtemp writes the random suffix over the six X in place, so it needs a writable string; path
  // keeps a copy of the result.
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "delivered_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::shared_ptr<DeliveredJournal> open(DeliveredOptions o) {
  auto j = DeliveredJournal::Open(std::move(o));
  // EXPECT, since ASSERT returns without a value and cannot stand in a function that returns one.
  EXPECT_FALSE(j.err) << j.err.Text();
  return j.value;
}

// What one run records, the next run reads back; only the owner may read it.
TEST(DeliveredJournal, EntriesOutlastTheProcess) {
  Folder f;
  std::string path = f.path + "/delivered-jobs";
  {
    auto j = open({path});
    EXPECT_FALSE(j->HasID(7));
    ASSERT_FALSE(j->Record(7, "urn:uuid:aaaa"));
    ASSERT_FALSE(j->Record(8, ""));
    EXPECT_TRUE(j->HasID(7));
    EXPECT_TRUE(j->HasUUID("urn:uuid:aaaa"));
    EXPECT_FALSE(j->HasUUID(""));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits of st_mode and leaves the permissions: 0600 is read and
  // write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first journal ended with its block, so these answers come from the file. Job 8 had no
  // uuid, yet it is found by id and counts towards the size.
  auto again = open({path});
  EXPECT_TRUE(again->HasID(7));
  EXPECT_TRUE(again->HasID(8));
  EXPECT_TRUE(again->HasUUID("urn:uuid:aaaa"));
  EXPECT_FALSE(again->HasID(9));
  EXPECT_FALSE(again->HasUUID("urn:uuid:bbbb"));
  EXPECT_EQ(again->Size(), 2u);
}

// A crash may cut the last line or leave junk: such a line names no job, and
// the file is written anew without it.
TEST(DeliveredJournal, DamagedLinesNameNoJob) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<int32_t> want;
    std::vector<int32_t> notWant;
  };
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The lines carry the present time, because the default age limit of 30 days would drop an old
  // entry whether or not its line was damaged.
  std::string t = std::to_string(now);
  // An unfinished "12" may be the start of a longer id, so neither 1 nor 12 counts. The zero bytes
  // must not be read as job 0.
  const Case cases[] = {
      {"cut in the id", "3 - " + t + "\n12", {3}, {1, 12}},
      {"cut in the time", "3 - " + t + "\n12 urn:uuid:x " + t.substr(0, 3), {3}, {12}},
      {"zeros after a power cut", "3 - " + t + "\n" + std::string(40, '\0'), {3}, {0}},
      {"junk between", "3 - " + t + "\nnot a line\n4 urn:uuid:y " + t + "\n", {3, 4}, {}},
      {"no id", " - " + t + "\n-5 - " + t + "\n6 - " + t + "\n", {6}, {-5}},
      {"empty", "", {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    std::string path = f.path + "/delivered-jobs";
    writeAll(path, c.content);
    auto j = open({path});
    for (int32_t id : c.want) EXPECT_TRUE(j->HasID(id)) << id;
    for (int32_t id : c.notWant) EXPECT_FALSE(j->HasID(id)) << id;
    EXPECT_EQ(j->Size(), c.want.size());
    // What stays on disk is whole lines only.
    std::string text = readAll(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    // Reading the rewritten file gives the same count, so the rewrite lost no good entry.
    EXPECT_EQ(open({path})->Size(), c.want.size());
  }
}

// The journal keeps at most maxEntries entries younger than maxAge, and its
// file stays within twice the entries it keeps.
TEST(DeliveredJournal, IsBoundedByCountAndAge) {
  Folder f;
  std::string path = f.path + "/delivered-jobs";
  // The lambda holds the same shared time point, so moving it ages the entries for journals opened
  // later with these options.
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  DeliveredOptions o{path, 10, std::chrono::hours(1), [clock] { return *clock; }};
  {
    auto j = open(o);
    for (int32_t id = 1; id <= 100; id++) ASSERT_FALSE(j->Record(id, "urn:uuid:" + std::to_string(id)));
    // With a limit of 10, ids 91 to 100 remain; 90 is the newest one dropped, and its uuid goes
    // with it.
    EXPECT_EQ(j->Size(), 10u);
    EXPECT_FALSE(j->HasID(90));
    EXPECT_FALSE(j->HasUUID("urn:uuid:90"));
    EXPECT_TRUE(j->HasID(91));
    EXPECT_TRUE(j->HasUUID("urn:uuid:100"));
    std::string text = readAll(path);
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 20);
  }
  EXPECT_EQ(open(o)->Size(), 10u);
  *clock += std::chrono::minutes(61);
  // 61 minutes is past the one-hour limit, so opening alone drops the ten entries and empties the
  // file.
  auto later = open(o);
  EXPECT_EQ(later->Size(), 0u);
  EXPECT_FALSE(later->HasID(100));
  EXPECT_EQ(readAll(path), "");
}

TEST(DeliveredJournal, WithoutAPathKeepsInMemory) {
  auto j = open({});
  ASSERT_FALSE(j->Record(3, "urn:uuid:z"));
  EXPECT_TRUE(j->HasID(3));
  EXPECT_TRUE(j->HasUUID("urn:uuid:z"));
}

}  // namespace
}  // namespace ipp
