/*
 * Checks the stream helpers on real files. Each spooling test works in a folder of its own, so
 * listing that folder shows exactly which files a call left behind. Small fake streams and closers
 * supply the failures that real ones seldom give on demand.
 */
#include "kit/ioutils/ioutils.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// A private folder per test, removed with everything in it.
struct TempFolder : testing::Test {
  std::string dir;
  TempFolder() {
    // mkdtemp replaces the six X's in place, so the template must be a writable string, and the
    // path it returns is copied into dir.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ioutilsXXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~TempFolder() override { std::filesystem::remove_all(dir); }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
};

// Gives some bytes, then fails.
class BrokenReader final : public kit::Reader {
 public:
  // The first call succeeds with at most 10 bytes and later calls fail, so the copy breaks off
  // after the temporary file exists and holds data.
  kit::IoResult Read(std::span<char> buf) override {
    if (served_) return {0, kit::Error::New("connection reset")};
    served_ = true;
    size_t n = std::min<size_t>(buf.size(), 10);
    std::fill_n(buf.data(), n, 'x');
    return {n, {}};
  }

 private:
  bool served_ = false;
};

class CountingCloser final : public kit::Closer {
 public:
  // Returns an error on purpose, to show that CloseQuietly drops it; closes proves that the call
  // was made.
  kit::Error Close() override {
    closes++;
    return kit::Error::New("already closed");
  }
  int closes = 0;
};

using CopyToTempFileTest = TempFolder;

TEST_F(CopyToTempFileTest, SpoolsTheWholeStreamIntoAPrivateFileAtItsStart) {
  kit::StringReader src(std::string(100000, 'd') + "end");
  auto [file, err] = kit::ioutils::CopyToTempFile(src, dir, "zt-nimbra-print-client.*.tmp");
  ASSERT_FALSE(err) << err.Text();
  std::string name = std::filesystem::path(file->Name()).filename();
  EXPECT_EQ(std::filesystem::path(file->Name()).parent_path(), dir);
  EXPECT_EQ(name.rfind("zt-nimbra-print-client.", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  struct stat st {};
  ASSERT_EQ(fstat(file->Fd(), &st), 0);
  // The mask keeps just the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto all = kit::ReadAll(*file);
  EXPECT_FALSE(all.err);
  // 100000 bytes of 'd' plus the 3 of "end". Getting them all without a seek shows that the file
  // was handed over at its start.
  EXPECT_EQ(all.value.size(), 100003u);
  EXPECT_TRUE(all.value.ends_with("end"));
  EXPECT_FALSE(file->Write("more").err) << "open for writing too";

  kit::StringReader empty("");
  auto second = kit::ioutils::CopyToTempFile(empty, dir, "zt-nimbra-print-client.*.tmp");
  ASSERT_FALSE(second.err);
  // The same pattern gives another name while the first file still exists.
  EXPECT_NE(second.value->Name(), file->Name());
  EXPECT_EQ(second.value->Size().value, 0);
  EXPECT_EQ(second.value->Seek(0, kit::Whence::Current).value, 0);

  kit::StringReader noStar("x");
  auto third = kit::ioutils::CopyToTempFile(noStar, dir, "spool");
  ASSERT_FALSE(third.err);
  EXPECT_EQ(std::filesystem::path(third.value->Name()).filename().string().rfind("spool", 0), 0u);
  // Files handed to the caller are not removed by the helper; here the fixture clears them away.
  EXPECT_EQ(Files().size(), 3u);
}

TEST_F(CopyToTempFileTest, FailuresReturnTheErrorAndLeaveNoFile) {
  BrokenReader broken;
  auto res = kit::ioutils::CopyToTempFile(broken, dir, "job.*.tmp");
  EXPECT_EQ(res.err.Text(), "connection reset");
  // On a failure no file object is returned, so the caller has nothing to close.
  EXPECT_EQ(res.value, nullptr);
  EXPECT_TRUE(Files().empty()) << "the partly written file is removed";

  kit::StringReader src("x");
  auto missing = kit::ioutils::CopyToTempFile(src, dir + "/missing", "job.*.tmp");
  // The error names the pattern as given, not a filled-in random name, so its text can be
  // predicted.
  EXPECT_EQ(missing.err.Text(), "open " + dir + "/missing/job.*.tmp: no such file or directory");
  // The separator is refused before a file is created, so the folder stays empty.
  auto sep = kit::ioutils::CopyToTempFile(src, dir, "a/b*");
  EXPECT_TRUE(sep.err);
  EXPECT_TRUE(Files().empty());
}

TEST(CloseQuietly, ClosesAndIgnoresTheResult) {
  CountingCloser c;
  kit::ioutils::CloseQuietly(c);
  auto owned = std::make_unique<CountingCloser>();
  // Closes the object but leaves it with its owner, so its counter can still be read below.
  kit::ioutils::CloseQuietly(owned);
  kit::ioutils::CloseQuietly(static_cast<kit::Closer*>(nullptr));
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(owned->closes, 1);
}

}  // namespace
