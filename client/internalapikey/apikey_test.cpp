#include "client/internalapikey/apikey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/logcapture/logcapture.hpp"

namespace client::internalapikey {
namespace {

namespace fs = std::filesystem;

struct TokenFixture : testing::Test {
  testing_logcapture::LogCapture logs;
  fs::path dir;
  fs::path file;
  TokenFixture() {
    std::string tmpl = (fs::temp_directory_path() / "apikey_test.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    file = dir / ".key.dat";
  }
  ~TokenFixture() override { fs::remove_all(dir); }
  std::string Read() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

bool IsURLSafeToken(const std::string& t) {
  if (t.size() != 44 || t.back() != '=') return false;
  for (size_t i = 0; i + 1 < t.size(); i++) {
    char c = t[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

TEST_F(TokenFixture, FirstStartCreatesTheFileAndLaterStartsKeepIt) {
  auto path = GenerateAPIKey(dir.string());
  ASSERT_FALSE(path.err);
  EXPECT_EQ(path.value, file.string());
  std::string token = Read();
  EXPECT_TRUE(IsURLSafeToken(token)) << token;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logs.Count("token does not exist, will create..."), 1u);
  EXPECT_EQ(logs.Find("Writing new token...")->Field("location"), file.string());

  ASSERT_FALSE(GenerateAPIKey(dir.string()).err);
  EXPECT_EQ(Read(), token);
  EXPECT_EQ(logs.Count("token does not exist, will create..."), 1u);

  ASSERT_FALSE(Initialise(dir.string()));
  EXPECT_EQ(Get(), token);
  EXPECT_EQ(logs.AllText().find(token), std::string::npos);
}

TEST_F(TokenFixture, ExistingContentIsKeptAndLoadedExactlyAsRead) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"short with line end", "abc\n"}, {"empty", ""}, {"long", std::string(100, 'x') + " \t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    ASSERT_FALSE(GenerateAPIKey(dir.string()).err);
    EXPECT_EQ(Read(), c.content);
    ASSERT_FALSE(InitialiseCustom(dir.string()));
    EXPECT_EQ(Get(), c.content);
  }
}

TEST_F(TokenFixture, FailuresNameTheirStep) {
  fs::path missing = dir / "missing";
  kit::Error err = Initialise(missing.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "failed to read the master token: open " + (missing / ".key.dat").string() + ": no such file or directory");

  auto created = GenerateAPIKey(missing.string());
  ASSERT_TRUE(created.err);
  EXPECT_EQ(created.err.Text(), "failed to save generated string to file: failed to save token: open " +
                                    (missing / ".key.dat").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  // A dangling link where the file should be is not followed.
  fs::create_symlink(dir / "elsewhere", file);
  created = GenerateAPIKey(dir.string());
  EXPECT_TRUE(created.err);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(NewToken, DrawsDistinctURLSafeTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto t = NewToken();
    ASSERT_FALSE(t.err);
    ASSERT_TRUE(IsURLSafeToken(t.value)) << t.value;
    seen.insert(t.value);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace client::internalapikey
