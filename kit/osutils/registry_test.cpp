/*
 * Checks the file-backed registry through the one-call helpers and through open keys: matching
 * without case, value types, access rights, deletion, concurrent writers and a broken hive file.
 * Each test gets a fixture of its own, with a test folder and a FileRegistry on it for the user
 * "tester". Several tests also read the hive file directly, to see which spelling was stored and
 * that a repeated or failed write leaves the content as it was. Further instances on the same
 * folder play the part of other processes.
 */
#include "kit/osutils/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kit/base/format.hpp"
#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "kit/osutils/testdir_test.hpp"

namespace kit::osutils {
namespace {

constexpr const char* kInstallKey = "SOFTWARE\\Zentrel Nimbra Print Client";

struct RegistryTest : ::testing::Test {
  // Declared before registry, which is built from its path; members are destroyed in reverse, so
  // the folder object also outlives the registry.
  TestDir dir;
  standin::FileRegistry registry{dir.path, "tester"};
};

TEST_F(RegistryTest, ValuesRoundTripWithoutRegardToCase) {
  // An Error is true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE around a call mean
  // that it worked.
  ASSERT_FALSE(SetStringValue(registry, RegistryRoot::LocalMachine, kInstallKey, "InstallPath", "/opt/nimbra"));
  // The path differs from the one written in case and in its trailing backslash, and must still
  // lead to the same key.
  EXPECT_EQ(
      GetStringValue(registry, RegistryRoot::LocalMachine, "software\\ZENTREL nimbra print client\\", "installpath")
          .value,
      "/opt/nimbra");
  // Overwriting keeps one value under the name first written.
  ASSERT_FALSE(SetStringValue(registry, RegistryRoot::LocalMachine, kInstallKey, "INSTALLPATH", "/srv/nimbra"));
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, kInstallKey, RegistryAccess::Read);
  ASSERT_FALSE(key.err);
  EXPECT_EQ(key.value->GetStringValue("InstallPath").value, "/srv/nimbra");
  EXPECT_FALSE(key.value->Close());
  auto hive = standin::ReadFile(registry.HivePath(RegistryRoot::LocalMachine));
  // This search does respect case, so it finds the second spelling only if the overwrite stored
  // it; InstallPath does not match.
  EXPECT_EQ(hive.value.find("INSTALLPATH"), std::string::npos);

  // Another instance (another process) reads the same file.
  standin::FileRegistry other(dir.path, "tester");
  EXPECT_EQ(GetStringValue(other, RegistryRoot::LocalMachine, kInstallKey, "InstallPath").value, "/srv/nimbra");
  // Roots are separate hives.
  EXPECT_EQ(GetStringValue(registry, RegistryRoot::ClassesRoot, kInstallKey, "InstallPath").err, ErrRegistryNotExist);
}

TEST_F(RegistryTest, SchemeKeysWithDefaultAndNumberValues) {
  auto root = registry.CreateKey(RegistryRoot::ClassesRoot, "nimbraprint", RegistryAccess::Write);
  ASSERT_FALSE(root.err);
  EXPECT_FALSE(root.value->SetStringValue("URL Protocol", ""));
  EXPECT_FALSE(root.value->SetStringValue("", "URL:Nimbra Print"));
  EXPECT_FALSE(root.value->SetDWordValue("UseOriginalUrlEncoding", 1));
  EXPECT_FALSE(root.value->Close());
  auto command =
      registry.CreateKey(RegistryRoot::ClassesRoot, "nimbraprint\\shell\\open\\command", RegistryAccess::Write);
  ASSERT_FALSE(command.err);
  EXPECT_FALSE(command.value->SetStringValue("", "\"/opt/nimbra-print-client.exe\" \"--url=%1\""));
  EXPECT_FALSE(command.value->Close());

  // Parents are keys of their own.
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::ClassesRoot, "nimbraprint\\shell", RegistryAccess::Read).err);
  auto key = registry.OpenKey(RegistryRoot::ClassesRoot, "nimbraprint", RegistryAccess::Read);
  ASSERT_FALSE(key.err);
  EXPECT_EQ(key.value->GetStringValue("").value, "URL:Nimbra Print");
  EXPECT_EQ(key.value->GetStringValue("URL Protocol").value, "");
  EXPECT_EQ(key.value->GetDWordValue("UseOriginalUrlEncoding").value, 1u);
  // A value of the wrong type and a missing value give different errors, so a caller can tell a
  // number stored under the name from nothing at all.
  EXPECT_EQ(key.value->GetStringValue("UseOriginalUrlEncoding").err, ErrUnexpectedType);
  EXPECT_EQ(key.value->GetDWordValue("").err, ErrUnexpectedType);
  EXPECT_EQ(key.value->GetStringValue("missing").err, ErrRegistryNotExist);
  // A key opened for reading cannot write.
  EXPECT_EQ(key.value->SetStringValue("x", "y"), ErrRegistryAccessDenied);
  EXPECT_FALSE(key.value->Close());
  EXPECT_TRUE(key.value->GetStringValue("").err);  // closed

  // Registering twice leaves one set of entries.
  const std::string before = standin::ReadFile(registry.HivePath(RegistryRoot::ClassesRoot)).value;
  // The key name differs in case as well, so this has to open the existing nimbraprint and not add
  // a second key. Comparing the whole file also covers the stored spelling.
  auto again = registry.CreateKey(RegistryRoot::ClassesRoot, "NimbraPrint", RegistryAccess::Write);
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.value->SetDWordValue("UseOriginalUrlEncoding", 1));
  EXPECT_EQ(standin::ReadFile(registry.HivePath(RegistryRoot::ClassesRoot)).value, before);
}

TEST_F(RegistryTest, DeleteValuesAndKeys) {
  ASSERT_FALSE(SetStringValue(registry, RegistryRoot::CurrentUser, "A\\B", "v", "1"));
  ASSERT_FALSE(SetStringValue(registry, RegistryRoot::CurrentUser, "A\\B\\C", "v", "2"));
  // "A\BC" begins with the same letters as "A\B" but is its sibling, not its subkey. Deleting
  // "A\B" must take "A\B\C" along and leave this key, which a prefix comparison without the
  // separator would remove too.
  ASSERT_FALSE(SetStringValue(registry, RegistryRoot::CurrentUser, "A\\BC", "v", "3"));
  // This removes the only value of the key, yet the key itself stays, as the OpenKey on it further
  // down shows.
  EXPECT_FALSE(DeleteValue(registry, RegistryRoot::CurrentUser, "A\\BC", "V"));
  EXPECT_EQ(DeleteValue(registry, RegistryRoot::CurrentUser, "A\\BC", "v"), ErrRegistryNotExist);
  EXPECT_EQ(DeleteValue(registry, RegistryRoot::CurrentUser, "nope", "v"), ErrRegistryNotExist);

  EXPECT_FALSE(registry.DeleteKey(RegistryRoot::CurrentUser, "a\\b"));
  EXPECT_EQ(registry.OpenKey(RegistryRoot::CurrentUser, "A\\B\\C", RegistryAccess::Read).err, ErrRegistryNotExist);
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::CurrentUser, "A\\BC", RegistryAccess::Read).err);  // a sibling stays
  // Deleting is not silently repeatable: the second attempt reports the missing key.
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::CurrentUser, "A\\B"), ErrRegistryNotExist);
  // HKEY_CURRENT_USER is the user's own file.
  EXPECT_EQ(registry.HivePath(RegistryRoot::CurrentUser), standin::UserFolder(dir.path, "tester") + "/registry.json");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // 4 writers with 25 values each give 100 distinct names, "w0-0" to "w3-24", so an update lost to
  // another writer shows up as a missing name.
  constexpr int kWriters = 4, kValues = 25;
  {
    // The enclosing block ends the life of this vector, and each jthread joins when destroyed, so
    // the writes are finished before the key is opened for checking.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Each writer has its own instance, as separate processes would.
        standin::FileRegistry mine(dir.path, "tester");
        for (int i = 0; i < kValues; ++i) {
          // Each call opens, writes and closes the key by itself, so writers can alternate between
          // any two values and each write has to build on what the others stored.
          EXPECT_FALSE(SetStringValue(mine, RegistryRoot::LocalMachine, "K", Sprintf("w%d-%d", w, i), "x"));
        }
      });
    }
  }
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, "K", RegistryAccess::Read);
  ASSERT_FALSE(key.err);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) EXPECT_FALSE(key.value->GetStringValue(Sprintf("w%d-%d", w, i)).err);
  }
  // Only the hive and its lock file remain: no temporary files.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "registry")) names.push_back(e.path().filename());
  // A directory iterator promises no order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_LOCAL_MACHINE.json", "HKEY_LOCAL_MACHINE.json.lock"}));
}

TEST_F(RegistryTest, CorruptHiveIsAnError) {
  // No earlier write has created the hive's folder in this test, so it is made by hand.
  ASSERT_FALSE(standin::MkdirAll(dir / "registry"));
  ASSERT_FALSE(standin::WriteFileAtomic(registry.HivePath(RegistryRoot::LocalMachine), "{not json"));
  auto r = GetStringValue(registry, RegistryRoot::LocalMachine, kInstallKey, "InstallPath");
  // The error has to name the failed read; taking the broken hive for an empty one would give
  // ErrRegistryNotExist instead.
  EXPECT_NE(r.err.Text().find("read registry hive"), std::string::npos) << r.err.Text();
  // A failed read never rewrites the file.
  EXPECT_TRUE(SetStringValue(registry, RegistryRoot::LocalMachine, kInstallKey, "InstallPath", "x"));
  EXPECT_EQ(standin::ReadFile(registry.HivePath(RegistryRoot::LocalMachine)).value, "{not json");
}

}  // namespace
}  // namespace kit::osutils
