/*
 * Checks that wrapping through Errorf builds both the full text and a chain that Is, Unwrap and
 * Innermost can follow, and that errors compare by identity. Each wrap adds one node, so outer
 * leads to inner and then to errNoSession.
 */
#include "kit/base/error.hpp"

#include <gtest/gtest.h>

#include "kit/base/format.hpp"

namespace {

const kit::Error errNoSession = kit::Error::New("no active session");

TEST(Error, WrapKeepsCauseReachable) {
  kit::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");

  auto inner = kit::Errorf("open %s: %w", "/x", errNoSession);
  auto outer = kit::Errorf("failed to load config file %s. error: %w", "c.toml", inner);
  EXPECT_EQ(outer.Text(), "failed to load config file c.toml. error: open /x: no active session");
  EXPECT_TRUE(outer.Is(errNoSession));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_EQ(outer.Innermost(), errNoSession);
  EXPECT_EQ(outer.Innermost().Text(), "no active session");
}

TEST(Error, IdentityNotText) {
  auto same = kit::Error::New("no active session");
  // A separate New call made a separate node, so equal text does not help.
  EXPECT_FALSE(same.Is(errNoSession));
  // %v prints the cause but does not wrap it.
  auto printed = kit::Errorf("x: %v", errNoSession);
  EXPECT_EQ(printed.Text(), "x: no active session");
  EXPECT_FALSE(printed.Is(errNoSession));
  EXPECT_FALSE(printed.Unwrap());
  // %w of something that is not an error is Go's bad-verb marker.
  EXPECT_EQ(kit::Errorf("x: %w", "text").Text(), "x: %!w(string=text)");
  // An empty Error counts as nil here, so nothing gets wrapped.
  EXPECT_EQ(kit::Errorf("x: %w", kit::Error()).Text(), "x: %!w(<nil>)");
}

}  // namespace
