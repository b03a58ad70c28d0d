/*
 * Exercises the token store against a real auth.toml in a temporary folder, and the encode and
 * decode functions on plain text. The fixture builds a folder, a protector keyed from that folder
 * and a store, then calls Initialise before the test body starts. Tests change the file through
 * the store or overwrite it directly, then check the raw text, or the entries after unprotecting
 * them. The encoding tests need no fixture because those functions work on values already in their
 * stored form.
 */
#include "usercontextservice/auth/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/osutils/testdir_test.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"

namespace {

using namespace usercontextservice;
using dataprotection::ProtectedPrefix;

// A file that cannot be opened reads as "", so a comparison with the expected text still fails the
// test.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// store call. Old content is truncated.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A store in a folder of its own, with its own protection key.
struct AuthTest : testing::Test {
  kit::osutils::TestDir dir;
  // Members are built in declaration order: the protector needs dir, and the store needs the
  // protector. Keep them in this order.
  std::shared_ptr<dataprotection::Protector> protector =
      std::make_shared<dataprotection::standin::KeyFileProtector>(dir / "key");
  auth::Store store{protector};
  std::string path = dir / "auth.toml";
  testing_logcapture::LogCapture logs;

  // Runs after the members are built, so logs already captures what the first Initialise writes.
  void SetUp() override { store.Initialise(dir.path); }
  // The file's entries with their stored values opened again.
  auth::TokenMap Stored() {
    auto m = auth::DecodeAuthFile(Read(path));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(m.err) << m.err.Text();
    for (auto& [k, v] : m.value) v = dataprotection::UnprotectText(*protector, v);
    return m.value;
  }
};

TEST_F(AuthTest, InitialiseCreatesAnEmptyTable) {
  EXPECT_EQ(store.Path(), path);
  EXPECT_EQ(Read(path), "[tokens]\n");
  auto line = logs.Find("Auth: creating auth file");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("path"), path);
  // An existing file is left alone.
  Write(path, "[tokens]\n  a = \"b\"\n");
  // Only a missing file is created, so a second start must not reset the table to "[tokens]"
  // alone.
  store.Initialise(dir.path);
  EXPECT_EQ(Read(path), "[tokens]\n  a = \"b\"\n");
}

TEST_F(AuthTest, TheFileIsTheUsersAloneWithoutAnExecBit) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file";
  ASSERT_FALSE(store.SaveToken("k", "v"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a saved file";
  // A file an older version left open to others, with an exec bit, is mended at the start.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  store.Initialise(dir.path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an older file";
  EXPECT_EQ(Stored().count("k"), 1u) << "the content stays";
}

TEST_F(AuthTest, SavedTokenIsProtectedOnALineOfItsOwn) {
  ASSERT_FALSE(store.SaveToken("zentrelAuthCookie", "s3cr3t"));
  std::string text = Read(path);
  // The stored value must begin with the protection prefix straight after the opening quote, which
  // shows that the token went through the protector.
  std::string head = "[tokens]\n  zentrelAuthCookie = \"" + std::string(ProtectedPrefix);
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\"\n"));
  // One newline ends the table header and one ends the entry, so the protected value itself adds
  // no line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  auth::TokenResult got = store.GetToken("zentrelAuthCookie");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.token, "s3cr3t");
  EXPECT_EQ(logs.AllText().find("s3cr3t"), std::string::npos);
}

TEST_F(AuthTest, KeysAreSortedAndQuotedWhereNotBare) {
  // Saved out of order on purpose. The order follows the keys' bytes, 'A' before 'h' before 'z',
  // not the written lines: the quote that opens the address would otherwise sort before 'A'.
  ASSERT_FALSE(store.SaveToken("https://print.example:9164", "t1"));
  ASSERT_FALSE(store.SaveToken("zentrelAuthUsername", "ann"));
  ASSERT_FALSE(store.SaveToken("A_b-9", "t3"));
  ASSERT_FALSE(store.SaveToken("zentrelAuthUsername", "bob"));  // the last save wins
  std::vector<std::string> keys;
  std::istringstream in(Read(path));
  // Cutting at " = " drops the protected values, which this test does not predict. The header has
  // no " = ", so find gives npos and substr keeps the whole line.
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(" = ")));
  EXPECT_EQ(keys, (std::vector<std::string>{"[tokens]", "  A_b-9", "  \"https://print.example:9164\"",
                                            "  zentrelAuthUsername"}));
  EXPECT_EQ(Stored(),
            (auth::TokenMap{{"A_b-9", "t3"}, {"https://print.example:9164", "t1"}, {"zentrelAuthUsername", "bob"}}));

  ASSERT_FALSE(store.RemoveToken("not-stored"));
  ASSERT_FALSE(store.RemoveToken("A_b-9"));
  EXPECT_FALSE(store.GetToken("A_b-9").found);
  EXPECT_EQ(Stored().size(), 2u);
}

TEST(AuthFile, EncodingRoundTripsEveryKeyAndValue) {
  struct Case {
    const char* name;
    // These are std::string so that a value may hold a zero byte. The control case passes the
    // length 3, as a C string would end at its first byte.
    std::string key, value, line;
  } cases[] = {
      {"bare", "abc_D-1", "v", "  abc_D-1 = \"v\""},
      {"empty key", "", "v", "  \"\" = \"v\""},
      {"quote and backslash", "a\"b\\c", "x\"y\\z", R"(  "a\"b\\c" = "x\"y\\z")"},
      {"short escapes", "k", "\b\t\n\f\r", R"(  k = "\b\t\n\f\r")"},
      {"other controls", "k\x01", std::string("\x00\x1f\x7f", 3), R"(  "k\u0001" = "\u0000\u001f\u007f")"},
      {"unicode", "clé", "naïve", "  \"clé\" = \"naïve\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::TokenMap m{{c.key, c.value}};
    std::string text = auth::EncodeAuthFile(m);
    EXPECT_EQ(text, "[tokens]\n" + c.line + "\n");
    auto back = auth::DecodeAuthFile(text);
    ASSERT_FALSE(back.err) << back.err.Text();
    // Comparing whole maps also catches a key that was altered or lost on the way back, such as
    // the empty key.
    EXPECT_EQ(back.value, m);
  }
}

TEST(AuthFile, AnyDocumentWithTheTableUnderAnyCase) {
  struct Case {
    const char* name;
    const char* text;
    auth::TokenMap want;
    // When set, decoding must give an error and want is not compared.
    bool fails;
  } cases[] = {
      {"empty", "", {}, false},
      {"no table", "other = 1\n", {}, false},
      {"table in capitals", "[Tokens]\nk = 'lit'\n[x]\ny = 2\n", {{"k", "lit"}}, false},
      {"number in the table", "[tokens]\nk = 1\n", {}, true},
      {"not a table", "tokens = \"x\"\n", {}, true},
      {"not TOML", "[tokens\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = auth::DecodeAuthFile(c.text);
    EXPECT_EQ(bool(got.err), c.fails) << got.err.Text();
    if (!c.fails) {
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST_F(AuthTest, EmptyAndClearTextFilesStayReadable) {
  // An empty file decodes to an empty table, so the next save can start from it.
  Write(path, "");
  EXPECT_FALSE(store.GetToken("k").found);
  ASSERT_FALSE(store.SaveToken("k", "v"));
  EXPECT_EQ(store.GetToken("k").token, "v");

  // Tokens written in the clear are read as they are and protected at the next write.
  Write(path, "[tokens]\n  old = \"clear-token\"\n");
  EXPECT_EQ(store.GetToken("old").token, "clear-token");
  // Saving one key writes the whole table again, which is how the untouched "old" entry gets
  // protected too.
  ASSERT_FALSE(store.SaveToken("new", "n"));
  EXPECT_EQ(Read(path).find("clear-token"), std::string::npos);
  EXPECT_EQ(Stored(), (auth::TokenMap{{"new", "n"}, {"old", "clear-token"}}));
}

TEST_F(AuthTest, UndecodableFileFailsReadsAndWritesUntilCleared) {
  const std::string broken = "[tokens]\nk = 1\n";
  // A number where a text belongs makes the whole document undecodable, not just that entry.
  Write(path, broken);
  EXPECT_FALSE(store.GetToken("k").found);
  EXPECT_EQ(logs.Count("GetToken: failed to read auth data file"), 1u);

  kit::Error err = store.SaveToken("k", "v");
  ASSERT_TRUE(err);
  // Searching from position 0 tests for a prefix, so the parser's own wording at the end may vary.
  EXPECT_EQ(err.Text().rfind("failed to load " + path + ". error: toml: tokens.k is not a string: toml: tokens.k", 0),
            0u)
      << err.Text();
  EXPECT_TRUE(store.RemoveToken("k"));
  // Both failed changes must leave the file byte for byte as it was, or the user's other tokens
  // could be lost.
  EXPECT_EQ(Read(path), broken);

  // Clear is the way out because it does not read the old file first.
  ASSERT_FALSE(store.Clear());
  EXPECT_EQ(Read(path), "[tokens]\n");
  ASSERT_FALSE(store.SaveToken("k", "v"));
}

TEST_F(AuthTest, MissingFileIsMadeAgainBeforeARead) {
  // The store was initialised in SetUp, so this covers a file that vanishes while the process
  // runs.
  std::filesystem::remove(path);
  EXPECT_FALSE(store.GetToken("k").found);
  EXPECT_EQ(Read(path), "[tokens]\n");
}

TEST_F(AuthTest, KeyThatIsNotUTF8IsRefusedAndTheFileStaysReadable) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The key must be refused before the write, since a
  // file holding it could not be decoded afterwards.
  kit::Error err = store.SaveToken("bad\xff", "v");
  EXPECT_TRUE(err.Is(auth::ErrKeyNotUTF8));
  ASSERT_FALSE(store.SaveToken("good", "v"));
  EXPECT_EQ(store.GetToken("good").token, "v");
}

// Saves from many tasks at once: each read-modify-write keeps the others'.
TEST_F(AuthTest, ConcurrentSavesKeepEveryKey) {
  {
    // Leaving the inner block joins the threads, so the count below is taken after the last save.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; t++) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 5; i++) EXPECT_FALSE(store.SaveToken(kit::Sprintf("k%d-%d", t, i), "v"));
      });
    }
  }
  // 4 threads times 5 keys, "k0-0" to "k3-4", with no name used twice. A save that overwrote
  // another's entry would leave fewer than 20.
  EXPECT_EQ(Stored().size(), 20u);
}

TEST(AuthDefault, PackageFunctionsUseTheProcessWideStore) {
  kit::osutils::TestDir dir;
  // The default store keeps this path after the test, so a later test in the same process must
  // call Initialise itself.
  auth::Initialise(dir.path);
  EXPECT_EQ(auth::DefaultStore().Path(), dir / "auth.toml");
}

}  // namespace
