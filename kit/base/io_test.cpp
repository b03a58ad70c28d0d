/*
 * Runs the stream helpers on in-memory readers and checks the wording of a failed open.
 */
#include "kit/base/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

TEST(Io, CopyAndReadFull) {
  kit::StringReader r(std::string(200000, 'x') + "end");
  kit::StringWriter w;
  // The input exceeds the default 65536-byte buffer, so Copy has to loop.
  auto res = kit::Copy(w, r);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.value, 200003);
  EXPECT_EQ(w.str().substr(200000), "end");

  kit::StringReader shortr("abc");
  char buf[5];
  // Three of the five bytes arrive before the end.
  EXPECT_TRUE(kit::ReadFull(shortr, buf).Is(kit::ErrUnexpectedEOF));
  kit::StringReader empty("");
  EXPECT_TRUE(kit::ReadFull(empty, buf).Is(kit::ErrEOF));
}

TEST(Io, FileErrorsReadLikeGo) {
  auto r = kit::File::Open("/nonexistent/x", O_RDONLY);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "open /nonexistent/x: no such file or directory");
}

}  // namespace
