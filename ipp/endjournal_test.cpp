#include "ipp/endjournal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <algorithm>

namespace ipp {
namespace {

struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "endjournal_test.XXXXXX").string();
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

std::shared_ptr<JobEndJournal> open(JobEndOptions o) {
  auto j = JobEndJournal::Open(std::move(o));
  EXPECT_FALSE(j.err) << j.err.Text();
  return j.value;
}

// What one run records, the next run reads back; only the owner may read it.
TEST(JobEndJournal, EntriesOutlastTheProcess) {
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
TEST(JobEndJournal, DamagedLinesNameNoJob) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<int32_t> want;
    std::vector<int32_t> notWant;
  };
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string t = std::to_string(now);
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
    EXPECT_EQ(open({path})->Size(), c.want.size());
  }
}

// The journal keeps at most maxEntries entries younger than maxAge, and its
// file stays within twice the entries it keeps.
TEST(JobEndJournal, IsBoundedByCountAndAge) {
  Folder f;
  std::string path = f.path + "/delivered-jobs";
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  JobEndOptions o{path, 10, std::chrono::hours(1), [clock] { return *clock; }};
  {
    auto j = open(o);
    for (int32_t id = 1; id <= 100; id++) ASSERT_FALSE(j->Record(id, "urn:uuid:" + std::to_string(id)));
    EXPECT_EQ(j->Size(), 10u);
    EXPECT_FALSE(j->HasID(90));
    EXPECT_FALSE(j->HasUUID("urn:uuid:90"));
    EXPECT_TRUE(j->HasID(91));
    EXPECT_TRUE(j->HasUUID("urn:uuid:100"));
    ASSERT_FALSE(j->Flush());
    std::string text = readAll(path);
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 20);
  }
  EXPECT_EQ(open(o)->Size(), 10u);
  *clock += std::chrono::minutes(61);
  auto later = open(o);
  EXPECT_EQ(later->Size(), 0u);
  EXPECT_FALSE(later->HasID(100));
  EXPECT_EQ(readAll(path), "");
}

// A journal many times what it holds is read from its tail and only what it
// holds is kept while it reads; a FIFO, device or link in its place is refused
// at once, never waited on or read without end.
TEST(JobEndJournal, ReadsOnlyWhatItHoldsAndRefusesWhatIsNotAFile) {
  const std::string t = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  {
    Folder f;
    std::string path = f.path + "/delivered-jobs";
    std::string big;
    for (int id = 1; id <= 400000; id++) big += std::to_string(id) + " urn:uuid:" + std::to_string(id) + " " + t + "\n";
    writeAll(path, big);
    auto j = open({path, 100});
    EXPECT_EQ(j->Size(), 100u);
    EXPECT_TRUE(j->HasID(400000));
    EXPECT_TRUE(j->HasUUID("urn:uuid:399901"));
    EXPECT_FALSE(j->HasID(399900));
    std::string text = readAll(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100) << "written anew with what it holds";
  }
  Folder f;
  ASSERT_EQ(::mkfifo((f.path + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", f.path + "/zero");
  writeAll(f.path + "/kept", "5 - " + t + "\n");
  std::filesystem::create_symlink(f.path + "/kept", f.path + "/link");
  for (const char* name : {"fifo", "zero", "link"}) {
    SCOPED_TRACE(name);
    auto j = JobEndJournal::Open({f.path + "/" + name});
    EXPECT_TRUE(j.err);
    EXPECT_EQ(j.value, nullptr);
  }
}

// A job's last end counts, in this run and the next; lines of earlier
// releases carry no end word and name delivered jobs.
TEST(JobEndJournal, TheLastEndOfAJobCounts) {
  Folder f;
  std::string path = f.path + "/delivered-jobs";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  writeAll(path, "1 urn:uuid:old " + std::to_string(now) + "\n");
  {
    auto j = open({path});
    ASSERT_TRUE(j->EndOfID(1));
    EXPECT_EQ(j->EndOfID(1)->end, RecordedEnd::Delivered);
    EXPECT_TRUE(j->EndOfID(1)->earlierRun);
    ASSERT_FALSE(j->Record(2, "urn:uuid:two", RecordedEnd::HandedOver));
    // A hand-over of this run is not final: its answer is still to come.
    EXPECT_FALSE(EndIsFinal(*j->EndOfID(2)));
    EXPECT_FALSE(j->HasID(2));
    ASSERT_FALSE(j->Record(2, "urn:uuid:two", RecordedEnd::Delivered));
    EXPECT_TRUE(j->HasID(2));
    EXPECT_TRUE(j->HasUUID("urn:uuid:two"));
    ASSERT_FALSE(j->Record(3, "urn:uuid:three", RecordedEnd::HandedOver));
    ASSERT_FALSE(j->Record(4, "urn:uuid:four", RecordedEnd::HandedOver));
    ASSERT_FALSE(j->Record(4, "urn:uuid:four", RecordedEnd::Reopened));
    ASSERT_FALSE(j->Record(5, "urn:uuid:five", RecordedEnd::Canceled));
    ASSERT_FALSE(j->Record(6, "", RecordedEnd::Aborted));
    EXPECT_TRUE(EndIsNotPrinted(*j->EndOfID(5)));
    EXPECT_TRUE(j->EarlierEndsNotPrinted().empty());
  }
  auto again = open({path});
  struct Want {
    int32_t id;
    RecordedEnd end;
    bool final;
  };
  const Want wants[] = {{1, RecordedEnd::Delivered, true}, {2, RecordedEnd::Delivered, true},
                        {3, RecordedEnd::HandedOver, true}, {4, RecordedEnd::Reopened, false},
                        {5, RecordedEnd::Canceled, true},   {6, RecordedEnd::Aborted, true}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    auto e = again->EndOfID(w.id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->end, w.end);
    EXPECT_TRUE(e->earlierRun);
    EXPECT_EQ(EndIsFinal(*e), w.final);
  }
  EXPECT_EQ(again->EndOfUUID("urn:uuid:three")->end, RecordedEnd::HandedOver);
  auto notPrinted = again->EarlierEndsNotPrinted();
  std::sort(notPrinted.begin(), notPrinted.end());
  EXPECT_EQ(notPrinted, (std::vector<std::string>{"urn:uuid:five", "urn:uuid:three"}));
  // An unknown end word is a damaged line.
  writeAll(path, "7 - " + std::to_string(now) + " printed-twice\n8 - " + std::to_string(now) + " aborted\n");
  auto damaged = open({path});
  EXPECT_FALSE(damaged->EndOfID(7));
  EXPECT_EQ(damaged->EndOfID(8)->end, RecordedEnd::Aborted);
}

// Ends recorded from many tasks while the file is rewritten are all in it:
// the rewrite keeps the lines that came while it wrote.
TEST(JobEndJournal, NoEndIsLostWhileTheFileIsRewritten) {
  Folder f;
  std::string path = f.path + "/delivered-jobs";
  JobEndOptions o{path, 300};
  {
    auto j = open(o);
    std::vector<std::thread> tasks;
    for (int t = 0; t < 8; t++) {
      tasks.emplace_back([&, t] {
        for (int i = 1; i <= 400; i++) ASSERT_FALSE(j->Record(t * 1000 + i, "", RecordedEnd::Delivered));
      });
    }
    for (auto& t : tasks) t.join();
    for (int32_t id = 100001; id <= 100300; id++) ASSERT_FALSE(j->Record(id, "urn:uuid:" + std::to_string(id)));
  }
  auto again = open(o);
  EXPECT_EQ(again->Size(), 300u);
  for (int32_t id = 100001; id <= 100300; id++) ASSERT_TRUE(again->HasID(id)) << id;
  std::string text = readAll(path);
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 600);
}

TEST(JobEndJournal, WithoutAPathKeepsInMemory) {
  auto j = open({});
  ASSERT_FALSE(j->Record(3, "urn:uuid:z"));
  EXPECT_TRUE(j->HasID(3));
  EXPECT_TRUE(j->HasUUID("urn:uuid:z"));
}

}  // namespace
}  // namespace ipp
