/*
 * Checks the token loader against a file-backed registry and a real token file in a test folder,
 * and then the replaceable getter. The loader tests change the registry or the file between calls
 * on one Loader, which shows what it keeps and what it reads again. Errors are compared by their
 * leading text, so the whole chain of wrapping messages is covered.
 */
#include "usercontextservice/mastertoken/mastertoken.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/testdir_test.hpp"

namespace {

using namespace usercontextservice;
using kit::osutils::RegistryRoot;

constexpr const char* kKey = "SOFTWARE\\Zentrel Nimbra Print Client";

// A stand-in registry naming an install folder with a token file.
struct MasterTokenTest : testing::Test {
  kit::osutils::TestDir dir;
  // The members depend on their order of declaration: registry and install are built from dir, and
  // tokenFile from install.
  kit::osutils::standin::FileRegistry registry{dir / "standin"};
  std::string install = dir / "install";
  std::string tokenFile = install + "/data/.key.dat";

  void SetUp() override {
    std::filesystem::create_directories(install + "/data");
    // The stored folder ends in a slash while tokenFile is built without one, so the location test
    // also shows that no doubled separator comes out.
    ASSERT_FALSE(
        kit::osutils::SetStringValue(registry, RegistryRoot::LocalMachine, kKey, "InstallPath", install + "/"));
  }
  // Opening the stream truncates the file, so each call replaces the whole content.
  void WriteToken(const std::string& token) { std::ofstream(tokenFile) << token; }
};

TEST_F(MasterTokenTest, WholeFileIsTheTokenReadOnceItIsNotEmpty) {
  mastertoken::Loader loader(registry);
  auto where = loader.getTokenLocation();
  ASSERT_FALSE(where.err);
  EXPECT_EQ(where.value, tokenFile);

  // An empty file gives an empty token and is read again next time.
  WriteToken("");
  auto got = loader.Get();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, "");
  WriteToken("tok-with-line-end\n");
  // The line end must survive: a loader that trimmed the content would fail here.
  EXPECT_EQ(loader.Get().value, "tok-with-line-end\n");
  // Once read, a changed file is not seen.
  WriteToken("replaced");
  EXPECT_EQ(loader.Get().value, "tok-with-line-end\n");
}

TEST_F(MasterTokenTest, FailuresAreWrappedAndTriedAgain) {
  std::string prefix = "failed to load master token: ";
  std::string location = prefix + "failed to get master token location: failed to read registry value: ";
  // The cases run in order on one registry and build on each other: SetUp leaves the file missing,
  // then the value is emptied, then deleted, and at last its key is deleted.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no token file", [] {}, prefix + "failed to read master token file: open " + tokenFile},
      {"empty value",
       [&] {
         ASSERT_FALSE(kit::osutils::SetStringValue(registry, RegistryRoot::LocalMachine, kKey, "InstallPath", ""));
       },
       location + "got empty value at SOFTWARE\\Zentrel Nimbra Print Client/InstallPath."},
      {"no value",
       [&] { ASSERT_FALSE(kit::osutils::DeleteValue(registry, RegistryRoot::LocalMachine, kKey, "InstallPath")); },
       location + "failed to get SOFTWARE\\Zentrel Nimbra Print Client/InstallPath.: "},
      {"no key", [&] { ASSERT_FALSE(registry.DeleteKey(RegistryRoot::LocalMachine, kKey)); },
       location + "failed to lookup registry key SOFTWARE\\Zentrel Nimbra Print Client: "},
  };
  // Shared by all the cases, so the successful Get at the end proves that none of the earlier
  // failures was kept.
  mastertoken::Loader loader(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = loader.Get();
    ASSERT_TRUE(got.err);
    // With start position 0, rfind returns 0 only if the text begins with want. The system's own
    // error text may follow.
    EXPECT_EQ(got.err.Text().rfind(c.want, 0), 0u) << got.err.Text();
  }
  // The last case deleted the key, so this call has to bring back both key and value.
  ASSERT_FALSE(kit::osutils::SetStringValue(registry, RegistryRoot::LocalMachine, kKey, "InstallPath", install));
  WriteToken("now-there");
  EXPECT_EQ(loader.Get().value, "now-there");
}

TEST(MasterTokenGetter, GetUsesTheGetterStartUpSets) {
  mastertoken::SetGetter([] { return kit::Result<std::string>("from-getter"); });
  EXPECT_EQ(mastertoken::Get().value, "from-getter");
  // The getter is shared by the whole process, so it is cleared to keep this lambda out of later
  // tests.
  mastertoken::SetGetter(nullptr);
}

}  // namespace
