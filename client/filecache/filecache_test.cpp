/*
 * Checks lookups by the pair of name and digest, then clears a cache that holds a real folder, a
 * real file and a path that never existed. The real entries lie in a temporary folder, and
 * captured log lines show what the clearing reported.
 */
#include "client/filecache/filecache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/deploytest/deploytest.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::filecache {
namespace {

namespace fs = std::filesystem;

TEST(FileCacheTest, KeyedByNameAndDigest) {
  Cache c;
  c.Add("a.zip", "1111", "/tmp/one");
  c.Add("a.zip", "2222", "/tmp/two");
  EXPECT_EQ(c.Get({"a.zip", "1111"}), "/tmp/one");
  EXPECT_EQ(c.Get({"a.zip", "2222"}), "/tmp/two");
  // An empty digest is a key of its own, not a wildcard, so this misses both entries.
  EXPECT_EQ(c.Get({"a.zip", ""}), "");
  EXPECT_EQ(c.Get({"b.zip", "1111"}), "");
  c.Add("a.zip", "1111", "/tmp/three");
  EXPECT_EQ(c.Get({"a.zip", "1111"}), "/tmp/three") << "a later folder replaces the earlier one";
}

TEST(FileCacheTest, ClearRemovesFoldersAndFilesAndForgetsEverything) {
  testing_deploytest::TempDir work;
  fs::create_directories(work.Join("unpacked/sub"));
  std::ofstream(work.Join("unpacked/sub/f.inf")) << "x";
  std::ofstream(work.Join("single.bin")) << "y";

  Cache c;
  c.Add("folder.zip", "", work.Join("unpacked"));
  c.Add("file.zip", "", work.Join("single.bin"));
  c.Add("gone.zip", "", work.Join("never-made"));

  testing_logcapture::LogCapture logs;
  c.Clear();
  EXPECT_FALSE(fs::exists(work.Join("unpacked")));
  EXPECT_FALSE(fs::exists(work.Join("single.bin")));
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.Get({"folder.zip", ""}), "");
  auto legacy = logs.LegacyLines();
  // One opening line plus one error for the path that was never made; the two successful removals
  // log nothing.
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_NE(legacy[0].find("FileCache: removing all cached files..."), std::string::npos);
  EXPECT_NE(legacy[1].find("FileCache: failed to remove cached data \"" + work.Join("never-made") + "\""),
            std::string::npos);

  logs.Clear();
  // Had the missing path stayed in the map, this run would log its error again.
  c.Clear();
  EXPECT_EQ(logs.LegacyLines().size(), 1u) << "an empty cache only logs its first line";
}

}  // namespace
}  // namespace client::filecache
