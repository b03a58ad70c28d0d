/*
 * Builds folders with loose modes, closes them and compares the resulting modes with octal values.
 * One test calls CloseDataFolder directly, with and without a group, another reaches it through
 * InitialiseCustom, and the last gives it a missing folder.
 */
#include "client/freshinstalltasks/datafolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/freshinstalltasks/freshinstalltasks.hpp"
#include "testing/deploytest/deploytest.hpp"

namespace client::freshinstalltasks {
namespace {

namespace fs = std::filesystem;
using testing_deploytest::TempDir;

// Uses lstat, so a link is not followed. The failure value lies above 07777, so it cannot equal a
// real mode in a comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

void makeFile(const std::string& path, unsigned mode) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeFolder(const std::string& path, unsigned mode) {
  fs::create_directories(path);
  // Missing parents are created too, but only the last folder gets this mode: for drivers/deep, a
  // new drivers keeps what the umask gave it.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A data folder as the install layout and older versions left it.
void layOut(const TempDir& data) {
  ASSERT_EQ(::chmod(data.Path().c_str(), 0755), 0);
  makeFolder(data.Join("waiting-jobs"), 0755);
  makeFile(data.Join("waiting-jobs/job-1.spool"), 0644);
  makeFolder(data.Join("config"), 0775);
  makeFile(data.Join("config/config.toml"), 0764);
  makeFile(data.Join(".key.dat"), 0640);
  makeFile(data.Join("authprompt.log"), 0700);
  makeFolder(data.Join("drivers/deep"), 0777);
  makeFile(data.Join("drivers/deep/driver.zip"), 0666);
}

TEST(DataFolderTest, OtherUsersCanNeitherListNorReadAnythingInIt) {
  TempDir outside;
  // Were the link followed, this file would end up as 0755 & 0660 = 0640 and the check below would
  // fail.
  makeFile(outside.Join("target"), 0755);
  struct Case {
    const char* name;
    std::optional<uint32_t> group;
    unsigned folder;
  };
  // The process's own group can be set on a folder it owns without root rights.
  const Case cases[] = {
      {"with the reader group: it passes through to the token", static_cast<uint32_t>(::getegid()), 0710},
      {"without it: the account alone", std::nullopt, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    layOut(data);
    fs::create_symlink(outside.Join("target"), data.Join("link"));

    ASSERT_FALSE(CloseDataFolder(data.Path(), c.group));
    EXPECT_EQ(modeOf(data.Path()), c.folder);
    if (c.group) {
      struct stat st {};
      ASSERT_EQ(::stat(data.Path().c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, *c.group);
    }
    // Files keep their mode masked with 0660: 0644 becomes 0640, 0764 becomes 0660 and 0700
    // becomes 0600.
    const std::pair<const char*, unsigned> want[] = {
        {"waiting-jobs", 0700},
        {"waiting-jobs/job-1.spool", 0640},
        {"config", 0700},
        {"config/config.toml", 0660},
        {".key.dat", 0640},
        {"authprompt.log", 0600},
        {"drivers", 0700},
        {"drivers/deep", 0700},
        {"drivers/deep/driver.zip", 0660},
    };
    for (const auto& [name, mode] : want) EXPECT_EQ(modeOf(data.Join(name)), mode) << name;
    EXPECT_EQ(modeOf(outside.Join("target")), 0755u) << "a link is never followed";
    EXPECT_EQ(fs::read_symlink(data.Join("link")), outside.Join("target"));

    ASSERT_FALSE(CloseDataFolder(data.Path(), c.group)) << "a closed folder stays as it is";
    EXPECT_EQ(modeOf(data.Path()), c.folder);
  }
}

TEST(DataFolderTest, EveryStartMendsTheFolder) {
  TempDir data;
  layOut(data);
  Flags flags;
  // Without the token task this start creates no group, so the folder may end as 0710 or 0700,
  // depending on whether ReaderGroup finds one. Both give 0 when masked with 0067.
  flags.genToken = false;
  ASSERT_FALSE(InitialiseCustom(data.Path(), flags, {.program = "/nonexistent/groupadd"}).exit);
  EXPECT_EQ(modeOf(data.Path()) & 0067, 0u) << "the group may only pass, others get nothing";
  EXPECT_EQ(modeOf(data.Join("waiting-jobs")), 0700u);
  EXPECT_EQ(modeOf(data.Join("authprompt.log")), 0600u);
}

TEST(DataFolderTest, AFolderThatIsMissingIsAnError) {
  TempDir data;
  EXPECT_TRUE(CloseDataFolder(data.Join("missing"), std::nullopt));
}

}  // namespace
}  // namespace client::freshinstalltasks
