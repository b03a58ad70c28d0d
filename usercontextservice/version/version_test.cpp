/*
 * Checks the version text and the ways development mode is turned on: flag, marker file, marker
 * folder and a failing lookup. The tests share one flag set and one directory function, so each
 * puts back what it changed.
 */
#include "usercontextservice/version/version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "usercontextservice/userpath/appdir_test.hpp"

namespace {

using namespace usercontextservice;
namespace fs = std::filesystem;

// The flags outlive every test: the package keeps a pointer to the flag.
kit::flag::FlagSet& Flags() {
  // Built on the first call only, so both tests use the same registered flag.
  static auto* flags = [] {
    auto* f = new kit::flag::FlagSet("ucs");
    version::RegisterFlags(*f);
    return f;
  }();
  return *flags;
}

TEST(Version, IsTheBuildConstant) { EXPECT_EQ(version::Version, "69"); }

TEST(DevMode, FromTheMarkerOrTheFlag) {
  userpath::TestAppDir app;
  ASSERT_FALSE(app.err);
  kit::flag::FlagSet& flags = Flags();
  std::string marker = app.Path() + "/.dev";
  struct Case {
    const char* name;
    const char* flag;
    int marker;  // 0 none, 1 file, 2 folder
    bool want;
  } cases[] = {
      {"neither", "false", 0, false},
      {"marker file", "false", 1, true},
      {"marker folder", "false", 2, true},
      {"flag", "true", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, be it a file or a folder.
    fs::remove_all(marker);
    if (c.marker == 1) std::ofstream(marker) << "";
    if (c.marker == 2) fs::create_directory(marker);
    // Set returns an error, so false means that the value was accepted.
    ASSERT_FALSE(flags.Set("dev", c.flag));
    EXPECT_EQ(version::IsInDevMode(), c.want);
  }
  // The flag lives on after this test and would otherwise keep the mode on for the next.
  ASSERT_FALSE(flags.Set("dev", "false"));
  fs::remove_all(marker);
}

// A lookup that fails for another reason than a missing file counts as present.
TEST(DevMode, UnreadableLookupCountsAsOn) {
  ASSERT_FALSE(Flags().Set("dev", "false"));
  kit::osutils::TestDir dir;
  std::ofstream(dir / "not-a-folder") << "x";
  // The marker path becomes "not-a-folder/.dev", whose lookup fails because its parent is a plain
  // file.
  version::SetAppDirFunc([&] { return dir / "not-a-folder"; });
  EXPECT_TRUE(version::IsInDevMode());
  version::SetAppDirFunc([&] { return dir.path; });
  EXPECT_FALSE(version::IsInDevMode());
  // The lambdas refer to dir, which ends with this test, so the function must be replaced before
  // then.
  version::SetAppDirFunc(userpath::UserAppDir);
}

}  // namespace
