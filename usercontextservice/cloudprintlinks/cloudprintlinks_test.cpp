/*
 * Exercises the link store against real files: lists go in through AddLinks, the raw text on disk
 * is checked, and GetLinks brings them back. The fixture gives each test its own store with a
 * key-file protector, so the key is made when a test first saves a link. One table test puts
 * hand-written files in the store's place to pin down what counts as an empty list and what as an
 * error. The remaining tests check the JSON and printed forms of a link in memory.
 */
#include "usercontextservice/cloudprintlinks/cloudprintlinks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"

namespace {

using namespace usercontextservice;
using cloudprintlinks::Link;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The share token stands both in the URL's query and in ShareToken, so a test that looks for it
// covers both places.
Link Sample() { return {"nimbraprint://cloud/l?share=SHARE-1", "PRINT-1", "org", "srv", "host.example", "SHARE-1"}; }

struct LinksTest : testing::Test {
  // Members are built in the order declared: path and store both use dir, so it has to come first.
  kit::osutils::TestDir dir;
  std::string path = dir / "cloudprintlinks.json";
  cloudprintlinks::Store store{path, std::make_shared<dataprotection::standin::KeyFileProtector>(dir / "key")};
};

TEST_F(LinksTest, SavedLinksKeepAddressAndTokensProtected) {
  ASSERT_FALSE(store.AddLinks(std::vector<Link>{Sample()}));
  std::string text = Read(path);
  for (const char* secret : {"SHARE-1", "PRINT-1", "nimbraprint://"}) EXPECT_EQ(text.find(secret), std::string::npos);
  // Pins the key order as well as the three fields kept in the clear; the closing comma is there
  // because shareToken follows.
  EXPECT_NE(text.find(R"("orgID":"org","serverID":"srv","hostname":"host.example",)"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"([{"url":"protected:)", 0), 0u);
  EXPECT_TRUE(text.ends_with("}]\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto got = store.GetLinks();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, std::vector<Link>{Sample()});
  // The whole store is replaced, nothing merged.
  Link other = Sample();
  // A change in one field is enough: had the store merged, two links would come back.
  other.ServerID = "srv2";
  ASSERT_FALSE(store.AddLinks(std::vector<Link>{other}));
  EXPECT_EQ(store.GetLinks().value, std::vector<Link>{other});
}

TEST_F(LinksTest, ClientServiceKeysAreReadIntoTheStoredForm) {
  auto parsed = kit::jsonutil::Parse(
      R"({"URL":"u","Hostname":"h","ShareToken":"s","PrintToken":"p","OrgID":"o","ServerID":"i","extra":1})");
  ASSERT_FALSE(parsed.err);
  Link l;
  ASSERT_FALSE(kit::jsonutil::Decode(parsed.value, l));
  // The braces fill Link in declaration order (URL, PrintToken, OrgID, ServerID, Hostname,
  // ShareToken), which is not the order of the keys in the input.
  EXPECT_EQ(l, (Link{"u", "p", "o", "i", "h", "s"}));
  EXPECT_EQ(kit::jsonutil::Text(cloudprintlinks::ToJSON(l)),
            R"({"url":"u","printToken":"p","orgID":"o","serverID":"i","hostname":"h","shareToken":"s"})");
}

TEST_F(LinksTest, FilesAsFoundOnDisk) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    size_t links;
    bool fails;
  } cases[] = {
      {"no file", nullptr, 0, false},
      {"null", "null", 0, false},
      {"written in the clear, then more", R"([{"url":"u","printToken":"p"}] [1])", 1, false},
      {"empty", "", 0, true},
      {"half written", R"([{"url":)", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left its file behind; removing a file that does not exist is no
    // error here.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before GetLinks opens it.
    if (c.content) std::ofstream(path) << c.content;
    auto got = store.GetLinks();
    EXPECT_EQ(bool(got.err), c.fails);
    if (c.fails) {
      // Only the start is compared, as the rest is the decoder's own wording.
      EXPECT_EQ(got.err.Text().rfind("failed to decode links file " + path + ", error: ", 0), 0u) << got.err.Text();
      continue;
    }
    ASSERT_EQ(got.value.size(), c.links);
    if (c.links) {
      // A token without the "protected:" prefix comes back unchanged, and the second JSON value
      // after the list is ignored.
      EXPECT_EQ(got.value[0].PrintToken, "p");
    }
  }
}

TEST_F(LinksTest, EmptyAndAbsentLists) {
  ASSERT_FALSE(store.AddLinks(std::vector<Link>{}));
  EXPECT_EQ(Read(path), "[]\n");
  // An absent list is refused before the file is touched, while an empty one is a valid list that
  // clears the store.
  EXPECT_EQ(store.AddLinks(std::nullopt).Text(), "receivedLinks cannot be nil");
  EXPECT_EQ(Read(path), "[]\n");
}

TEST(LinkText, RedactedFormCarriesNoToken) {
  // The emptied tokens still take their places: two blanks after the URL, and one before the
  // closing brace.
  EXPECT_EQ(kit::Sprintf("%v", std::vector<Link>{Sample().Redacted()}),
            "[{nimbraprint://cloud/l  org srv host.example }]");
  EXPECT_EQ(kit::Sprintf("%+v", Link{"u", "", "o", "", "", ""}),
            "{URL:u PrintToken: OrgID:o ServerID: Hostname: ShareToken:}");
}

}  // namespace
