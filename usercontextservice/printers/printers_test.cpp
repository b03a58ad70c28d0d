/*
 * Tests the printer store against real files: the exact text it saves, what it reads back, and the
 * errors it returns. The fixture gives each test its own directory, a Store set to it and a log
 * capture. The tests also write and read the file directly, so saving and loading are each checked
 * without relying on the other.
 */
#include "usercontextservice/printers/printers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/osutils/testdir_test.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace {

using namespace usercontextservice;

// A file that cannot be opened gives "" here, the same as an empty one.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The description holds "<", ">" and "&" to exercise the escaping. Fields left unset, such as the
// connection's host and queue, show that empty values are still written.
printers::PrinterDef Printer(std::string name) {
  printers::PrinterDef p;
  p.Name = std::move(name);
  p.Description = "Desk <2> & co";
  p.Driver.Name = "drv";
  p.Driver.Zip = {"d.zip", "ab12"};
  p.Connection.Type = "nimbraprint";
  p.Connection.Name = "https://srv:9163/printers/a";
  p.Connection.Number = 7;
  p.AuthMode = "per-job";
  return p;
}

// dir has to stay declared before path, because members are initialised in declaration order and
// path is built from dir.
struct PrintersTest : testing::Test {
  kit::osutils::TestDir dir;
  printers::Store store;
  std::string path = dir / "installed-printers.json";
  testing_logcapture::LogCapture logs;
  void SetUp() override { store.Initialise(dir.path); }
};

TEST_F(PrintersTest, SavedListIsOneLineInTheStoredForm) {
  EXPECT_EQ(store.Path(), path);
  auto p = Printer("A");
  // The keys are given as z then a, but std::map sorts them, so the expected text has a first.
  p.Driver.Extras = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  ASSERT_FALSE(store.SavePrinters(std::vector<printers::PrinterDef>{p, Printer("B")}));
  std::string text = Read(path);
  // rfind with position 0 can match only at the start, so this is a prefix test. It covers the
  // whole first printer and the comma before the second.
  EXPECT_EQ(text.rfind(R"([{"name":"A","description":"Desk \u003c2\u003e \u0026 co","driver":{"name":"drv","os":"",)"
                       R"("arch":"","file":"","zip":{"name":"d.zip","sha256":"ab12"},"capabilities":{"name":"",)"
                       R"("sha256":""},"extras":{"a":"2","z":"1"}},"connection":{"type":"nimbraprint",)"
                       R"("name":"https://srv:9163/printers/a","host":"","protocol":"","number":7,"queue":"",)"
                       R"("snmpCommunity":"","snmpDeviceIndex":0},"cloudPrintLink":"","authMode":"per-job"},)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("extras":null)"), std::string::npos);  // B has no extras
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = store.GetInstalled();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, (std::vector<printers::PrinterDef>{p, Printer("B")}));
  EXPECT_EQ(logs.Find("Retrieving printers...")->Field("printerCount"), "2");
}

TEST_F(PrintersTest, ClientServiceFieldsAreDroppedAndKeysMatchedInAnyCase) {
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the read. The trailing [9] could not decode as a printer, so success shows that only the first
  // value is used.
  std::ofstream(path)
      << R"([{"NAME":"A","optional":true,"zoneName":"z","installStatus":"ok","AuthMode":"per-printer"}] [9])";
  auto got = store.GetInstalled();
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].Name, "A");
  EXPECT_EQ(got.value[0].AuthMode, "per-printer");
  // PrinterDef has no place for the extra fields, so saving the list just read removes them from
  // the file.
  ASSERT_FALSE(store.SavePrinters(got.value));
  EXPECT_EQ(Read(path).find("zoneName"), std::string::npos);
  EXPECT_EQ(Read(path).find("optional"), std::string::npos);
}

TEST_F(PrintersTest, MissingNullAndUndecodableFilesReadAsEmpty) {
  // The first three cases hold no printers and are quiet; the last three fail to decode and log
  // one error each, yet the caller gets an empty list for all six.
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool errorLine;
  } cases[] = {
      {"no file", nullptr, false},
      {"null", "null\n", false},
      {"empty array", "[]\n", false},
      {"empty file", "", true},
      {"half written", "[{\"name\":\"A\"", true},
      {"wrong type", "{\"name\":1}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log and removing the file keeps one case from affecting the next; without it
    // the error count would add up and "no file" could find an old file.
    logs.Clear();
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << c.content;
    auto got = store.GetInstalled();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(logs.Count("Printers file cannot be decoded, no queues returned."), c.errorLine ? 1u : 0u);
    if (c.content) {
      EXPECT_EQ(Read(path), c.content);  // never changed by a read
    }
  }
}

TEST_F(PrintersTest, EmptyListAbsentListAndEmpty) {
  ASSERT_FALSE(store.SavePrinters(std::vector<printers::PrinterDef>{}));
  EXPECT_EQ(Read(path), "[]\n");
  // The refused save must leave the earlier "[]" in place, which the next read checks.
  EXPECT_EQ(store.SavePrinters(std::nullopt).Text(), "printersToSave cannot be nil");
  EXPECT_EQ(Read(path), "[]\n");

  ASSERT_FALSE(store.Empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store.Empty().Text(), "remove " + path + ": no such file or directory");
}

TEST_F(PrintersTest, FileThatCannotBeOpenedOrReplacedIsAnError) {
  std::filesystem::create_symlink(path, path);  // a loop: it exists, and opening it fails
  // The status query fails on the loop with something other than "does not exist", so GetInstalled
  // goes past its missing-file branch and reaches the open.
  auto got = store.GetInstalled();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text().rfind("failed to open destination file " + path + ": open " + path, 0), 0u)
      << got.err.Text();

  std::filesystem::remove(path);
  // This makes path a directory, which a file cannot be renamed over, so the replacement fails.
  std::filesystem::create_directories(path + "/held");
  kit::Error err = store.SavePrinters(std::vector<printers::PrinterDef>{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to open destination file " + path, 0), 0u) << err.Text();
}

}  // namespace
