/*
 * Exercises the fake over real loopback HTTP, with a new instance for each test so that logs and
 * ports are not shared. Plain requests go through Send, which folds a failed connection into
 * status -1; commands go through the service's own client, which shows that the fake's answers are
 * ones that client understands.
 */
#include "testing/fakeucs/fakeucs.hpp"

#include <gtest/gtest.h>

#include "kit/base/io.hpp"
#include "kit/httputils/client.hpp"
#include "testing/fakeucs/clientoptions.hpp"

namespace testing_fakeucs {
namespace {

struct Got {
  int status = 0;
  std::string body;
};

// Sends one request and reads the whole response. An empty auth leaves the header out altogether.
// A transport error gives status -1, which no HTTP response can have, with the error's text as the
// body.
Got Send(const FakeUCS& fake, const std::string& method, const std::string& path, const std::string& auth) {
  auto req = kit::httputils::NewRequest(kit::Context::Background(), method, fake.BaseURL() + path);
  if (!auth.empty()) req.value.Header.Set("Authorization", auth);
  kit::httputils::HttpClient client;
  client.Timeout = std::chrono::seconds(5);
  auto resp = client.Do(req.value);
  if (resp.err) return {-1, resp.err.Text()};
  auto body = kit::ReadAll(*resp.value.Body);
  resp.value.Close();
  return {resp.value.StatusCode, body.value};
}

TEST(FakeUCSTest, BearerCheckAndUnservedPaths) {
  FakeUCS fake;
  // Two spaces before the token and one after it, so the cases using it also cover the trimming.
  const std::string good = "Bearer  " + std::string(TestToken) + " ";
  struct Case {
    const char* name;
    std::string method, path, auth;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"probe", "GET", "/", "", 404, "404 page not found\n"},
      {"no header", "GET", "/client-info", "", 401, "Auth header is not formatted correctly"},
      {"two Bearer words", "GET", "/client-info", "Bearer Bearer x", 401, "Auth header is not formatted correctly"},
      {"wrong token", "GET", "/client-info", "Bearer other", 401, "invalid token"},
      {"token with white space around", "POST", "/close-authprompt", good, 200, ""},
      {"unknown key", "GET", "/token?key=absent", good, 404, "token with key='absent' not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Send(fake, c.method, c.path, c.auth);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // The refused and unknown requests count as well, because logging comes before routing.
  EXPECT_EQ(fake.Requests().size(), std::size(cases));
}

TEST(FakeUCSTest, ExitClosesThePortAndUpReopensIt) {
  FakeUCS fake;
  int port = fake.Port();
  EXPECT_EQ(Send(fake, "POST", "/exit", "Bearer " + std::string(TestToken)).status, 200);
  // The response arrives before the port closes, so the test has to wait here before it can expect
  // a refusal.
  ASSERT_TRUE(fake.WaitDown(std::chrono::seconds(5)));
  EXPECT_EQ(Send(fake, "GET", "/", "").status, -1);
  // Up returns an error that is true when set, so false means it is listening again.
  ASSERT_FALSE(fake.Up());
  EXPECT_EQ(fake.Port(), port);
  EXPECT_EQ(Send(fake, "GET", "/", "").status, 404);
}

TEST(FakeUCSTest, RunCommandsForReal) {
  Options o;
  o.runCommands = true;
  FakeUCS fake(o);
  auto ucs = client::usercontextservice::InitialiseCustom(FastClientOptions(fake));
  auto ok = ucs->RunCommand("sh", {"-c", "printf ok"}, 1);
  EXPECT_EQ(ok.value, 0);
  EXPECT_FALSE(ok.err);
  // The exit code comes back as the value, and what the program printed becomes part of the error
  // text.
  auto failed = ucs->RunCommand("sh", {"-c", "printf out; exit 3"}, 1);
  EXPECT_EQ(failed.value, 3);
  EXPECT_EQ(failed.err.Text(), "command failed with message: \"out\"");
  // Zero minutes leave no time even for a command that ends at once, which makes the timeout path
  // testable without waiting.
  auto timedOut = ucs->RunCommand("sh", {"-c", "exit 0"}, 0);
  EXPECT_EQ(timedOut.value, -1);
  EXPECT_TRUE(timedOut.err);
}

}  // namespace
}  // namespace testing_fakeucs
