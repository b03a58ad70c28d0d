/*
 * Runs userpath::Initialise against temporary folders and checks the stored paths, the folder
 * modes and the error texts. Each test points LOCALAPPDATA at its own value through LocalAppData,
 * which puts the old one back at the end of its scope.
 */
#include "usercontextservice/userpath/userpath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "usercontextservice/userpath/appdir_test.hpp"

namespace {

using namespace usercontextservice;
namespace fs = std::filesystem;

using userpath::LocalAppData;

// Gives 0 when the path cannot be looked up, so a missing folder fails the comparison with 0700.
// The mask drops the file type bits.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(UserPath, InitialiseCreatesDataAndLogsOnceAndAgain) {
  kit::osutils::TestDir dir;
  LocalAppData env(dir.path.c_str());
  ASSERT_FALSE(userpath::Initialise());
  std::string app = dir / "ZentrelNimbraPrintClient";
  EXPECT_EQ(userpath::UserAppDir(), app);
  EXPECT_EQ(userpath::LogsDir(), app + "/data/logs");
  EXPECT_EQ(Mode(app + "/data"), 0700u);
  EXPECT_EQ(Mode(app + "/data/logs"), 0700u);
  // Folders that exist already are fine.
  EXPECT_FALSE(userpath::Initialise());
}

TEST(UserPath, EmptyLocalAppDataIsRelativeToTheWorkingFolder) {
  kit::osutils::TestDir dir;
  fs::path cwd = fs::current_path();
  // The relative folder is created in the working folder, so the test moves into its own directory
  // first.
  fs::current_path(dir.path);
  // The cast gives both list elements one type; a bare nullptr beside "" would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    LocalAppData env(value);
    EXPECT_FALSE(userpath::Initialise());
    EXPECT_EQ(userpath::UserAppDir(), "ZentrelNimbraPrintClient");
    EXPECT_TRUE(fs::is_directory(dir / "ZentrelNimbraPrintClient/data/logs"));
  }
  // Goes back before dir is destroyed at the end of the test.
  fs::current_path(cwd);
}

TEST(UserPath, FolderThatCannotBeMadeIsAnError) {
  kit::osutils::TestDir dir;
  struct Case {
    const char* name;
    const char* blocker;  // a file where a folder must go
    const char* want;
  } cases[] = {
      {"data", "ZentrelNimbraPrintClient/data", "failed to create app data directory: "},
      {"logs", "ZentrelNimbraPrintClient/data/logs", "failed to create app log directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "ZentrelNimbraPrintClient");
    // Creates only the parent of the blocker. In the "logs" case "data" therefore exists, and the
    // first step succeeds before the second one fails.
    fs::create_directories(fs::path(dir / c.blocker).parent_path());
    std::ofstream(dir / c.blocker) << "x";
    LocalAppData env(dir.path.c_str());
    kit::Error err = userpath::Initialise();
    ASSERT_TRUE(err);
    // A search from the end limited to position 0 finds the text only as a prefix.
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find("not a directory"), std::string::npos) << err.Text();
  }
}

}  // namespace
