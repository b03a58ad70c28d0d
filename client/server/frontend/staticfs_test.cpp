/*
 * Checks the file system against the page built into the program and, for the edge cases, against
 * a small hand-made table. Tests that call FS() share one instance for the whole process, so a
 * file may already be decoded by an earlier test. Their names and counts come from the built page
 * and must follow it when it changes.
 */
#include "client/server/frontend/staticfs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kit/base/io.hpp"
#include "kit/base64/base64.hpp"

namespace client::server::frontend {
namespace {

// Reads from the current position to the end and leaves the position there. A read error marks the
// test as failed but does not stop it.
std::string ReadWhole(util::webutil::File& f) {
  auto all = kit::ReadAll(f);
  EXPECT_TRUE(all.err.Ok()) << all.err.Text();
  return all.value;
}

TEST(StaticFS, BuiltPageHoldsTheShellAndItsFolders) {
  auto fs = FS();
  for (const char* dir : {"/", "/i18n", "/static", "/static/css", "/static/js", "/static/media"}) {
    auto f = fs->Open(dir);
    ASSERT_TRUE(f.err.Ok()) << dir << ": " << f.err.Text();
    EXPECT_TRUE(f.value->Stat().value.isDir) << dir;
  }
  auto index = fs->Open("/index.html");
  ASSERT_TRUE(index.err.Ok());
  std::string html = ReadWhole(*index.value);
  EXPECT_NE(html.find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(html.find("/app/static/js/"), std::string::npos);
  auto st = index.value->Stat().value;
  EXPECT_EQ(st.name, "index.html");
  // The recorded size was written at build time and the text is decoded here, so this compares the
  // two sides of the embedding.
  EXPECT_EQ(st.size, static_cast<int64_t>(html.size()));
  EXPECT_GT(st.modTime.time_since_epoch().count(), 0);
}

TEST(StaticFS, PathsAreCleanedBeforeTheLookUp) {
  auto fs = FS();
  auto direct = fs->Open("/index.html");
  ASSERT_TRUE(direct.err.Ok());
  std::string want = ReadWhole(*direct.value);
  // The last path also ends in "/", which is dropped even though it names a file.
  for (const char* p : {"/static/../index.html", "//index.html", "/./index.html", "/static/js/../../index.html/"}) {
    auto f = fs->Open(p);
    ASSERT_TRUE(f.err.Ok()) << p;
    EXPECT_EQ(ReadWhole(*f.value), want) << p;
  }
  auto missing = fs->Open("/static/nothing.js");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err.Is(util::webutil::ErrNotExist));
}

TEST(StaticFS, ListingsAreInNameOrderAndCountLimited) {
  auto fs = FS();
  auto js = fs->Open("/static/js/");
  ASSERT_TRUE(js.err.Ok());
  auto all = js.value->Readdir(0);
  ASSERT_TRUE(all.err.Ok());
  ASSERT_GE(all.value.size(), 27u);  // the page's code, the libraries and a chunk per table, each with its map
  // Strictly less, so a name listed twice fails as well as a wrong order.
  for (size_t i = 1; i < all.value.size(); ++i) EXPECT_LT(all.value[i - 1].name, all.value[i].name);
  auto first = js.value->Readdir(2);
  ASSERT_EQ(first.value.size(), 2u);
  EXPECT_EQ(first.value[1].name, all.value[1].name);
  // A count far above the length is cut down to the whole listing.
  EXPECT_EQ(js.value->Readdir(100000).value.size(), all.value.size());

  auto i18n = fs->Open("/i18n").value->Readdir(-1).value;
  // An exact count: adding or removing a file in this folder of the page changes it.
  EXPECT_EQ(i18n.size(), 25u);

  auto file = fs->Open("/robots.txt");
  ASSERT_TRUE(file.err.Ok());
  // The name in the message was filled in by Open, and the error comes back even for a count of 0.
  auto err = file.value->Readdir(0).err;
  EXPECT_EQ(err.Text(), " escFile.Readdir: 'robots.txt' is not directory");
}

TEST(StaticFS, ParallelFirstOpensDecodeOnce) {
  auto fs = FS();
  std::vector<std::string> got(8);
  {
    // The inner block ends by joining the threads, so got is complete before it is compared. Each
    // thread writes only its own slot and needs no lock.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < got.size(); ++i) {
      tasks.emplace_back([&, i] {
        auto f = fs->Open("/asset-manifest.json");
        if (f.err.Ok()) got[i] = ReadWhole(*f.value);
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Eight failed opens would leave eight equal empty strings; this check catches that.
  EXPECT_NE(got[0].find("index.html"), std::string::npos);
}

TEST(StaticFS, SeekAndStatOfOpenFiles) {
  auto f = FS()->Open("/robots.txt").value;
  std::string all = ReadWhole(*f);
  ASSERT_GT(all.size(), 4u);
  // ReadWhole has left the position at the end, so the read below needs this seek first.
  ASSERT_TRUE(f->Seek(2, kit::Whence::Start).err.Ok());
  char buf[2];
  ASSERT_EQ(f->Read(buf).n, 2u);
  EXPECT_EQ(std::string(buf, 2), all.substr(2, 2));
  EXPECT_EQ(f->Seek(-1, kit::Whence::End).value, static_cast<int64_t>(all.size()) - 1);
  // Before the start is refused, whereas the seek from the end above lands on the last byte.
  EXPECT_TRUE(f->Seek(-100, kit::Whence::Start).err);
}

TEST(StaticFS, EmptyFolderAndBrokenContent) {
  // The blank and the "!" are outside the Base64 alphabet. The record's size of 10 matters too:
  // with 0, Open would skip decoding and report no error.
  static const char* const broken[] = {"not base64!\n"};
  static const EmbeddedEntry entries[] = {
      {"/", "web/build", true, 0, 0, nullptr, 0},
      {"/bad.txt", "web/build/bad.txt", false, 10, 1, broken, 1},
      {"/empty", "web/build/empty", true, 0, 0, nullptr, 0},
  };
  _escStaticFS fs(entries, 3);
  EXPECT_EQ(fs.EntryCount(), 3u);
  // "/" and "/empty"; the second counts although nothing lies in it.
  EXPECT_EQ(fs.DirCount(), 2u);
  auto empty = fs.Open("/empty");
  ASSERT_TRUE(empty.err.Ok());
  EXPECT_TRUE(empty.value->Readdir(1).err.Is(kit::ErrEOF));
  EXPECT_TRUE(empty.value->Readdir(0).value.empty());
  EXPECT_TRUE(fs.Open("/bad.txt").err);
  EXPECT_TRUE(fs.Open("/bad.txt").err) << "the failure stays for later opens";
  // Only direct children are listed, and the root is not among them; "bad.txt" sorts before
  // "empty".
  auto root = fs.Open("/").value->Readdir(0).value;
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].name, "bad.txt");
  EXPECT_TRUE(root[1].isDir);
}

// The decoder must skip line breaks, as the embedded text is broken into lines, and must insist on
// full padding: "aGk=" decodes, "aGk" does not. Gunzip refuses text without a gzip header.
TEST(StaticFS, Base64AndGzip) {
  EXPECT_EQ(kit::base64::DecodeStd("aGVs\nbG8=").value, "hello");
  EXPECT_EQ(kit::base64::DecodeStd("aGk=").value, "hi");
  EXPECT_EQ(kit::base64::DecodeStd("aA==").value, "h");
  EXPECT_TRUE(kit::base64::DecodeStd("aGk").err);
  EXPECT_TRUE(kit::base64::DecodeStd("a=Gk").err);
  EXPECT_TRUE(Gunzip("plain").err);
}

}  // namespace
}  // namespace client::server::frontend
