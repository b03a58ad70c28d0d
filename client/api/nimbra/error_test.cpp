/*
 * Checks how error texts are classified and how a wrapped error is reduced to its innermost text.
 * A table runs each text through the predicates and through String, so one row shows how the
 * answers go together. A second test builds wrapped errors and follows them through NewError and
 * back through ToError.
 */
#include "client/api/nimbra/error.hpp"

#include <gtest/gtest.h>

#include "kit/base/format.hpp"

namespace client::api::nimbra {
namespace {

TEST(Error, PredicatesAndString) {
  struct Case {
    std::string text;
    // Expected results of the username-password, authentication, link, expired and disabled
    // predicates. The rows fill them by position, so a new field must not shift them.
    bool userPass, auth, link, expired, disabled;
    std::string str;
  };
  // The rows include near misses: a token text behind "server said: " matches nothing, since it
  // must stand at the start, while "cloud: link has expired" still matches.
  const Case cases[] = {
      {"user and password required", true, true, false, false, false, "user and password required"},
      {"user and password authentication failed: bad", true, true, false, false, false,
       "user and password authentication failed"},
      {"token authentication failed", false, true, false, false, false, "token authentication failed"},
      {"sign-in authentication failed!", false, true, false, false, false, "sign-in authentication failed"},
      {"hash based authentication failed", false, true, false, false, false, "hash based authentication failed"},
      {"server said: token authentication failed", false, false, false, false, false, ""},
      {"user access not authorised for printer x", false, false, false, false, false, "user access not authorised"},
      {"cloud: link has expired", false, false, true, true, false, "link has expired"},
      {"link has been disabled by admin", false, false, true, false, true, "link has been disabled"},
      {"link has been disabled and link has expired", false, false, true, true, true, "link has expired"},
      {"user and password", false, false, false, false, false, ""},
      {"dial tcp 10.0.0.1:9164: connection refused", false, false, false, false, false, ""},
      {"", false, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    // Adds the text to a failure's message, since the rows share the same expectations.
    SCOPED_TRACE(c.text);
    Error e(c.text);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.IsAuthUsernamePasswordError(), c.userPass);
    EXPECT_EQ(e.IsAuthError(), c.auth);
    EXPECT_EQ(e.IsLinkError(), c.link);
    EXPECT_EQ(e.IsLinkExpiredError(), c.expired);
    EXPECT_EQ(e.IsLinkDisabledError(), c.disabled);
    EXPECT_EQ(e.String(), c.str);
  }
}

TEST(Error, NewErrorKeepsOnlyTheInnermostText) {
  EXPECT_FALSE(NewError(kit::Error{}).has_value());
  kit::Error inner = kit::Error::New("user and password required");
  // Two layers of %w: unwrapping only one would leave "upload: " in front and fail the checks
  // below.
  kit::Error wrapped = kit::Errorf("failed to send print job: %w", kit::Errorf("upload: %w", inner));
  auto e = NewError(wrapped);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "user and password required");
  EXPECT_TRUE(e->IsAuthError());
  EXPECT_EQ(e->ToError().Text(), "user and password required");
  // %v flattens the cause into the text: nothing to unwrap.
  EXPECT_EQ(NewError(kit::Errorf("send: %v", inner))->Text(), "send: user and password required");
}

}  // namespace
}  // namespace client::api::nimbra
