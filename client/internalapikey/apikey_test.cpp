#include "client/internalapikey/apikey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "kit/base/format.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/process/process.hpp"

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

// The machine's reader group is left alone: the group's own tests come below.
kit::Result<std::string> Generate(const fs::path& dir) { return GenerateAPIKeyCustom(dir.string(), std::nullopt); }

TEST_F(TokenFixture, FirstStartCreatesTheFileAndLaterStartsKeepIt) {
  auto path = Generate(dir);
  ASSERT_FALSE(path.err);
  EXPECT_EQ(path.value, file.string());
  std::string token = Read();
  EXPECT_TRUE(IsURLSafeToken(token)) << token;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(logs.Count("token does not exist, will create..."), 1u);
  EXPECT_EQ(logs.Find("Writing new token...")->Field("location"), file.string());

  ASSERT_FALSE(Generate(dir).err);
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
  const Case cases[] = {{"short with line end", "abc\n"}, {"one byte", "x"}, {"long", std::string(100, 'x') + " \t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    ASSERT_FALSE(Generate(dir).err);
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

  auto created = Generate(missing);
  ASSERT_TRUE(created.err);
  EXPECT_EQ(created.err.Text(), "failed to save generated string to file: failed to save token: open " +
                                    (missing / ".key.dat.new").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));
}

// A token file that a crash left empty, or one that cannot be read, would
// fail every later start: it is replaced by a new token, written whole in
// one step. Links are replaced, never followed.
TEST_F(TokenFixture, AnUnusableFileGetsANewToken) {
  const fs::path elsewhere = dir / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"empty", [&] { std::ofstream(file, std::ios::binary); }},
      {"dangling link", [&] { fs::create_symlink(elsewhere, file); }},
      {"link to a token elsewhere",
       [&] {
         std::ofstream(elsewhere, std::ios::binary) << "kept";
         fs::create_symlink(elsewhere, file);
       }},
      {"a crash's temporary file beside an empty one",
       [&] {
         std::ofstream(file, std::ios::binary);
         std::ofstream(dir / ".key.dat.new", std::ios::binary) << "half";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.arrange();
    auto made = Generate(dir);
    ASSERT_FALSE(made.err) << made.err.Text();
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_TRUE(IsURLSafeToken(Read())) << Read();
    EXPECT_FALSE(fs::exists(dir / ".key.dat.new"));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(fs::file_size(elsewhere), 4u) << "a link's target is never written";
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(logs.Find("the token file cannot be used, will make a new one...").has_value());
    ASSERT_FALSE(InitialiseCustom(dir.string()));
    EXPECT_EQ(Get(), Read());
  }
}

// What an account reads of path: run as uid, with only the given groups.
testing::process::CommandRun ReadFileAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const fs::path& path) {
  std::string groupArg = "--clear-groups";
  if (!groups.empty()) {
    groupArg = "--groups=";
    for (size_t i = 0; i < groups.size(); ++i) groupArg += (i ? "," : "") + std::to_string(groups[i]);
  }
  return testing::process::RunCommand(
      kit::Sprintf("setpriv --reuid=%d --regid=%d %s cat %s 2>/dev/null", uid, gid, groupArg, path.string()));
}

// The user context service runs as the session's user with the reader group
// added; no other account, the session's user without that group included,
// reads the token.
TEST_F(TokenFixture, OnlyTheReaderGroupReadsTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const gid_t readers = 4242421;  // no group of the machine
  const uid_t user = 65534, other = 65533;
  // An older file, readable by its owner alone: its content stays, its access is mended.
  std::ofstream(file, std::ios::binary) << "old-token";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_FALSE(GenerateAPIKeyCustom(dir.string(), readers).err);
  EXPECT_EQ(Read(), "old-token");
  fs::remove(file);
  ASSERT_FALSE(GenerateAPIKeyCustom(dir.string(), readers).err);
  const std::string token = Read();
  ASSERT_TRUE(IsURLSafeToken(token));

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, readers);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, readers);
  EXPECT_EQ(st.st_mode & 0070, 0010u) << "the group passes through the folder, nothing more";

  struct Case {
    const char* name;
    uid_t uid;
    std::vector<gid_t> groups;
    bool reads;
  } cases[] = {
      {"the user context service", user, {readers}, true},
      {"the same user without the group", user, {}, false},
      {"another account", other, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFileAs(c.uid, c.uid, c.groups, file);
    EXPECT_EQ(r.exitCode == 0, c.reads);
    EXPECT_EQ(r.output, c.reads ? token : "");
  }
  // Nor can the group write where the token lives.
  EXPECT_NE(system(kit::Sprintf("setpriv --reuid=%d --regid=%d --groups=%d touch %s/planted 2>/dev/null", user, user,
                                readers, dir.string())
                       .c_str()),
            0);
  EXPECT_FALSE(fs::exists(dir / "planted"));
}

// The reader group is taken where the machine has it, made where it lacks it
// (as root), and otherwise one ERROR names the fix. The programs that make it
// here are stand-ins for groupadd, so that the machine's groups stay as they are.
TEST(ReaderGroup, IsTakenMadeOrNamesTheFix) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string missing = "nimbra-test-no-such-group";
  struct Case {
    const char* name;
    ReaderGroupOptions options;
    std::optional<uint32_t> gid;
    std::string error;  // in the ERROR line's error; "" for no ERROR line
  } cases[] = {
      {"present: nothing is run", {.name = "root", .program = "/nonexistent/groupadd"}, 0u, ""},
      {"the maker fails",
       {.name = missing, .program = "sh", .args = {"-c", "echo cannot lock /etc/group; exit 10", "sh"}},
       std::nullopt,
       "group " + missing + " does not exist and < \"sh\" -c \"echo cannot lock /etc/group; exit 10\" sh " + missing +
           " > failed with exit code 10: cannot lock /etc/group"},
      {"no maker",
       {.name = missing, .program = "/nonexistent/groupadd"},
       std::nullopt,
       "does not exist and < \"/nonexistent/groupadd\" --system " + missing + " > failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    EXPECT_EQ(EnsureReaderGroup(c.options), c.gid);
    const std::string fix =
        "the master token's reader group is missing: a user context service started as the desktop's user cannot "
        "read the master token and answers every call with 500; create the group (groupadd --system " +
        c.options.name + ") and start the client service again";
    auto line = logs.Find(fix);
    if (c.error.empty()) {
      EXPECT_FALSE(line.has_value());
      continue;
    }
    ASSERT_TRUE(line.has_value()) << logs.AllText();
    EXPECT_EQ(line->level, kit::log::ErrorLevel);
    EXPECT_NE(line->error.find(c.error), std::string::npos) << line->error;
    EXPECT_EQ(logs.Count(fix), 1u);
  }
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
