/*
 * Puts real files, links and a FIFO in a temporary directory and reads them back through both
 * capped readers. The fixture makes a new directory for each test and removes it with its contents
 * afterwards. One table of paths goes through the whole-file reader and the tail reader with the
 * same 64-byte cap, and the two may disagree only on the file past the cap. A second test compares
 * a tail with the end of the data that was written.
 */
#include "kit/ioutils/storedfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

struct StoredFileTest : testing::Test {
  std::string dir;
  StoredFileTest() {
    std::string tmpl = (fs::temp_directory_path() / "storedfileXXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    dir = mkdtemp(tmpl.data());
  }
  ~StoredFileTest() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& data) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // reader opens the path.
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return dir + "/" + name;
  }
};

// What may stand in a kept file's place: each is read, or refused at once
// (a FIFO with no writer would block a plain open or read for ever).
TEST_F(StoredFileTest, ReadsRegularFilesWithinTheCapAndRefusesTheRest) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir + "/zero");
  // The target is a regular file well under the cap, so the link itself is the one reason to
  // refuse this path.
  fs::create_symlink(Write("target", "linked"), dir + "/link");
  fs::create_directory(dir + "/folder");
  struct Case {
    const char* name;
    std::string path;
    const char* want;  // null: refused
  } cases[] = {
      {"regular", Write("small", "12345\n"), "12345\n"},
      {"empty", Write("empty", ""), ""},
      {"at the cap", Write("cap", std::string(64, 'x')), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"past the cap", Write("big", std::string(65, 'x')), nullptr},
      {"FIFO", fifo, nullptr},
      {"link to a device", dir + "/zero", nullptr},
      {"link to a regular file", dir + "/link", nullptr},
      {"folder", dir + "/folder", nullptr},
      {"missing", dir + "/none", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kit::ioutils::ReadStoredFile(c.path, 64);
    if (c.want) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.value, c.want);
    } else {
      EXPECT_TRUE(r.err);
    }
    // Just the path that does not exist may carry MissingFile as its cause; the other refusals
    // must stay distinguishable from it.
    EXPECT_EQ(r.err.Is(kit::ioutils::MissingFile()), std::string(c.name) == "missing") << r.err.Text();
    auto tail = kit::ioutils::ReadStoredTail(c.path, 64);
    // The tail reader does not refuse for size: of the 65-byte file it gives the last 64.
    EXPECT_EQ(!tail.err, c.want != nullptr || std::string(c.name) == "past the cap") << tail.err.Text();
  }
}

// A file past the cap gives its last bytes, where a journal keeps its newest lines.
TEST_F(StoredFileTest, TailOfALargeFileIsItsLastBytes) {
  std::string data;
  // The numbers 0 to 999 with their newlines make 3890 bytes: 20 + 270 + 3600.
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + "\n";
  const std::string path = Write("journal", data);
  auto whole = kit::ioutils::ReadStoredTail(path, 1 << 20);
  ASSERT_FALSE(whole.err) << whole.err.Text();
  EXPECT_FALSE(whole.value.cut);
  EXPECT_EQ(whole.value.text, data);
  auto tail = kit::ioutils::ReadStoredTail(path, 10);
  ASSERT_FALSE(tail.err) << tail.err.Text();
  EXPECT_TRUE(tail.value.cut);
  EXPECT_EQ(tail.value.text, data.substr(data.size() - 10));
}

}  // namespace
