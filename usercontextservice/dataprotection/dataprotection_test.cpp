/*
 * Checks the protected text form together with the key-file protector beneath it, using real key
 * files in a test folder. Values are sealed and opened by the same protector, by a second one on
 * the same path, which stands for a later run, and by one with another key. The remaining tests
 * look at when the key file comes into being: not on opening, and once only when several tasks
 * protect at the same time.
 */
#include "usercontextservice/dataprotection/dataprotection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "kit/osutils/testdir_test.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"

namespace {

using namespace usercontextservice::dataprotection;

struct ProtectionTest : testing::Test {
  kit::osutils::TestDir dir;
  // The "user" folder is not made here, so the first Protect has to create it along with the key.
  std::string keyPath = dir / "user/dataprotection.key";
  standin::KeyFileProtector protector{keyPath};
};

TEST_F(ProtectionTest, RoundTripUnderAKeyOnlyTheUserReads) {
  auto a = ProtectText(protector, "secret-token");
  auto b = ProtectText(protector, "secret-token");
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err);
  EXPECT_TRUE(a.value.starts_with(ProtectedPrefix)) << a.value;
  EXPECT_EQ(a.value.find("secret"), std::string::npos);
  EXPECT_NE(a.value, b.value);  // a fresh nonce each time
  EXPECT_EQ(UnprotectText(protector, a.value), "secret-token");

  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later run of the program finds the same key.
  standin::KeyFileProtector again(keyPath);
  // This protector has no key in memory yet, so success shows that the key came from the file.
  EXPECT_EQ(UnprotectText(again, b.value), "secret-token");
}

TEST_F(ProtectionTest, ValuesNotInTheProtectedFormAreTakenAsTheyStand) {
  auto sealed = ProtectText(protector, "tok");
  ASSERT_FALSE(sealed.err);
  std::string tampered = sealed.value;
  // A character inside the text: the last ones before the padding may carry only unused bits.
  size_t at = std::string(ProtectedPrefix).size() + 4;
  // The prefix has 10 characters, so at is 14, the fifth Base64 character, which falls in the
  // nonce. Choosing between 'A' and 'B' makes sure that the character really changes.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  standin::KeyFileProtector otherUser(dir / "other/dataprotection.key");
  // Gives the other user a key of their own; without it, opening would fail for a missing key and
  // not for a wrong one.
  ASSERT_FALSE(ProtectText(otherUser, "x").err);

  struct Case {
    const char* name;
    std::string text;
    // A reference, because a protector holds a mutex and cannot be copied.
    Protector& by;
  } cases[] = {
      {"clear token", "abc.def-ghi", protector},
      {"prefix without Base64", "protected:not base64!", protector},
      {"prefix with short bytes", "protected:AAAA", protector},
      {"changed bytes", tampered, protector},
      {"another user's key", sealed.value, otherUser},
      {"empty", "", protector},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnprotectText(c.by, c.text), c.text);
  }
}

TEST_F(ProtectionTest, OpeningWithoutAKeyMakesNone) {
  // 40 bytes pass the 28-byte minimum for nonce and tag, so the failure comes from the missing key
  // and not from the length.
  EXPECT_TRUE(protector.Unprotect(std::string(40, 'x')).err);
  EXPECT_FALSE(std::filesystem::exists(keyPath));
}

// Several tasks protecting first: one key is made and every value opens with it.
TEST_F(ProtectionTest, FirstUseFromManyTasksMakesOneKey) {
  std::vector<std::string> sealed(6);
  {
    // The threads join when this block ends, so sealed is complete before it is read below.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < sealed.size(); i++) {
      tasks.emplace_back([&, i] {
        standin::KeyFileProtector own(keyPath);  // as separate processes would
        // Each task writes its own element and the vector is not resized meanwhile, so no lock is
        // needed.
        sealed[i] = ProtectText(own, "v" + std::to_string(i)).value;
      });
    }
  }
  standin::KeyFileProtector reader(keyPath);
  for (size_t i = 0; i < sealed.size(); i++) EXPECT_EQ(UnprotectText(reader, sealed[i]), "v" + std::to_string(i));
}

}  // namespace
