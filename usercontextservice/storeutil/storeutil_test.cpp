/*
 * Checks the shared JSON and file helpers by their exact output: escaping, parsing of the first
 * value, and replacement of a file in a temporary directory.
 */
#include "usercontextservice/storeutil/storeutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/testdir_test.hpp"

namespace {

using namespace usercontextservice::storeutil;

TEST(EncodeLine, EscapesAsTheAPIWritesIt) {
  nlohmann::ordered_json v = {{"b", "<a href=\"x\">&</a>"}, {"a", "line\u2028sep\u2029"}, {"n", nullptr}};
  EXPECT_EQ(EncodeLine(v), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep\u2029","n":null})"
                           "\n");
  EXPECT_EQ(EncodeLine(nlohmann::ordered_json::array()), "[]\n");
  EXPECT_EQ(EncodeLine(nlohmann::ordered_json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"\n");
}

TEST(DecodeFirst, TakesTheFirstValueAndIgnoresTheRest) {
  // Empty text holds no value at all, so it is an error, unlike the text "null", which is a value.
  struct Case {
    const char* text;
    const char* want;  // null: an error
  } cases[] = {
      {"[1,2]\n", "[1,2]"}, {"[1] [2]", "[1]"}, {"null", "null"}, {"  {\"a\":1}garbage", "{\"a\":1}"},
      {"", nullptr},        {"[1,", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = DecodeFirst(c.text);
    if (!c.want) {
      EXPECT_TRUE(v.err);
      continue;
    }
    ASSERT_FALSE(v.err) << v.err.Text();
    EXPECT_EQ(kit::jsonutil::Text(v.value), c.want);
  }
}

TEST(ReplaceFile, WholeFileWithItsModeAndNothingLeftBehind) {
  kit::osutils::TestDir dir;
  std::string path = dir / "store.json";
  EXPECT_FALSE(FileExists(path));
  ASSERT_FALSE(ReplaceFile(path, "first\n", 0600));
  // The second write changes both content and mode, so the checks below show that the new mode
  // applies and the replaced file's 0600 is not kept.
  ASSERT_FALSE(ReplaceFile(path, "second\n", 0640));
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(FileExists(path));
  // Counting the folder's entries shows that no temporary file stays beside the store.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

  // A folder that is missing fails, and leaves nothing.
  EXPECT_TRUE(ReplaceFile(dir / "missing/store.json", "x", 0600));
  // A status query that fails for another reason counts as existing.
  EXPECT_TRUE(FileExists(path + "/below-a-file"));
}

}  // namespace
