/*
 * Checks how proxy settings are read from environment variables, how the chooser built from them
 * picks a proxy or a direct connection, and how a transport acts on that choice. Most tests feed a
 * map through FromMap and so do not depend on the variables of the machine they run on; one test
 * changes the real environment to show that the process-wide reading is kept. The transport test
 * runs a proxy and a TLS origin in the process. The response body tells which of them answered,
 * and the request lines recorded by the proxy tell what passed through it.
 */
#include "kit/httputils/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "kit/httputils/transport.hpp"
#include "testing/httpclienttest/server.hpp"

namespace kit::httputils {
namespace {

using testing_httpclienttest::Exchange;
using testing_httpclienttest::Server;
using testing_httpclienttest::ServerOptions;

// The lambda keeps its own copy of the map. A name missing from it reads as "", like an unset
// variable, so a case lists only the variables it is about.
ProxyConfig FromMap(std::map<std::string, std::string> env) {
  return zentrelProxyFromEnvironment([env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(ProxyFromEnvironment, VariablesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  } cases[] = {
      {"zentrel https proxy wins",
       {{"ZENTREL_HTTPS_PROXY", "http://z:1"}, {"HTTPS_PROXY", "http://std:2"}, {"https_proxy", "http://low:3"}},
       "https://server.example/x",
       "http://z:1"},
      {"empty zentrel value skipped",
       {{"ZENTREL_HTTPS_PROXY", ""}, {"HTTPS_PROXY", "http://std:2"}},
       "https://server.example/x",
       "http://std:2"},
      {"lower-case last", {{"https_proxy", "http://low:3"}}, "https://server.example/x", "http://low:3"},
      {"http group for http URLs",
       {{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://h:2"}},
       "http://server.example/x",
       "http://h:2"},
      {"zentrel http proxy wins",
       {{"ZENTREL_HTTP_PROXY", "http://z:1"}, {"HTTP_PROXY", "http://h:2"}},
       "http://server.example/x",
       "http://z:1"},
      {"no proxy for the scheme", {{"HTTP_PROXY", "http://h:2"}}, "https://server.example/x", ""},
      {"value without a scheme",
       {{"HTTPS_PROXY", "proxy.lan:3128"}},
       "https://server.example/",
       "http://proxy.lan:3128"},
      {"socks5 kept", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://server.example/", "socks5://s:1080"},
      {"localhost direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:9164/", ""},
      {"loopback direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.9/", ""},
      {"IPv6 loopback direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:9164/", ""},
  };
  // ASSERT ends the test when the chooser fails, because the value then means nothing; a wrong
  // value is only an EXPECT, so the remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FromMap(c.env).Chooser()(c.url);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ProxyFromEnvironment, BypassList) {
  const std::string list = "exact.lan, .sub.lan,*.star.lan, 10.0.0.0/8, 192.168.1.7, ported.lan:8443, [fd00::1]";
  struct Case {
    std::string url;
    bool direct;
  } cases[] = {
      {"https://exact.lan/", true},    {"https://a.exact.lan/", true},     {"https://notexact.lan/", false},
      {"https://sub.lan/", false},     {"https://x.sub.lan/", true},       {"https://y.star.lan/", true},
      {"https://10.2.3.4/", true},     {"https://11.2.3.4/", false},       {"https://192.168.1.7/", true},
      {"https://192.168.1.8/", false}, {"https://ported.lan:8443/", true}, {"https://ported.lan/", false},
      {"https://[fd00::1]:9/", true},  {"https://EXACT.LAN/", true},
  };
  // NO_PROXY must win over no_proxy here. If the "*" were read first or merged in, every host
  // would connect directly and the rows with false would fail.
  auto choose = FromMap({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", list}, {"no_proxy", "*"}}).Chooser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = choose(c.url);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, c.direct ? "" : "http://p:1");
  }
  // Without NO_PROXY the lower-case variable counts, and its "*" bypasses the proxy for a host
  // that no other rule covers.
  auto all = FromMap({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}).Chooser();
  EXPECT_EQ(all("https://anything.example/").value, "");
}

TEST(ProxyFromEnvironment, Refusals) {
  // CGI passes request headers to the program as HTTP_ variables, so HTTP_PROXY may hold a
  // client's Proxy header instead of a setting. HTTPS_PROXY cannot arise that way and stays in
  // use.
  auto cgi = FromMap({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_TRUE(cgi.CGI);
  EXPECT_EQ(cgi.Chooser()("http://server.example/").err.Text(), "refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(cgi.Chooser()("https://server.example/").value, "http://p:2");

  auto bad = FromMap({{"HTTPS_PROXY", "bad proxy"}}).Chooser()("https://server.example/");
  ASSERT_TRUE(bad.err);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(bad.err.Text().rfind("invalid proxy address \"bad proxy\"", 0), 0u) << bad.err.Text();
}

TEST(ProxyFromEnvironment, ReadsTheEnvironmentOnce) {
  Request req;
  req.URL = "https://server.example/";
  // The result depends on the machine's own settings, so the test compares two calls with each
  // other and not with a fixed proxy.
  auto first = ProxyFromEnvironment(req);
  setenv("ZENTREL_HTTPS_PROXY", "http://changed.example:1", 1);
  // Shows that the change really took hold, so equal results below can only come from the kept
  // reading.
  EXPECT_EQ(zentrelProxyFromEnvironment().HTTPSProxy, "http://changed.example:1");
  auto second = ProxyFromEnvironment(req);
  // Unset before the comparisons, so that later tests in the process do not see the variable.
  unsetenv("ZENTREL_HTTPS_PROXY");
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(first.err.Text(), second.err.Text());
}

// Requests really go through the chosen proxy: plain HTTP in absolute form, HTTPS through a CONNECT tunnel.
TEST(TransportProxy, ThroughAProxy) {
  // Guards seen, which the proxy's handler fills while the test body clears and reads it.
  std::mutex mu;
  std::vector<std::string> seen;
  Server proxy([&](Exchange& ex) {
    {
      std::lock_guard lock(mu);
      seen.push_back(ex.Method() + " " + ex.Target());
    }
    // The CONNECT line is recorded before the tunnel starts. What follows is TLS between client
    // and origin, so the proxy records no GET for it.
    if (ex.Method() == "CONNECT") return ex.Tunnel();
    ex.Respond(200, {}, "from proxy");
  });
  ServerOptions tls;
  tls.tls = testing::httptest::SharedSelfSigned().Tls();
  Server origin([](Exchange& ex) { ex.Respond(200, {}, "from origin"); }, tls);

  TransportConfig cfg;
  // The client trusts the origin's self-signed certificate as a root, so the handshake through the
  // tunnel can succeed only against the origin.
  cfg.TLSClientConfig.RootCAPEM = testing::httptest::SharedSelfSigned().certPem;
  // Loopback origins connect directly under the environment rules, so this chooser proxies all but one host.
  cfg.Proxy = [url = proxy.URL()](const Request& r) -> Result<std::string> {
    return r.URL.find("direct.example") == std::string::npos ? url : "";
  };
  Transport t(cfg);
  std::string originURL = "https://localhost:" + std::to_string(origin.Port()) + "/";
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    std::string proxySaw;
    std::string err;
  } cases[] = {
      {"http in absolute form", "http://printserver.example/printers", "from proxy",
       "GET http://printserver.example/printers", ""},
      {"https through a tunnel", originURL, "from origin", "CONNECT localhost:" + std::to_string(origin.Port()), ""},
      {"bypassed host", "http://direct.example/x", "", "", "dial tcp: lookup direct.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied for each case, so that seen.front() below is this case's first request line.
      std::lock_guard lock(mu);
      seen.clear();
    }
    Request req;
    req.URL = c.url;
    auto res = t.RoundTrip(req);
    if (!c.err.empty()) {
      // The bypassed host is looked up by the client itself, so the name lookup fails and the
      // proxy sees nothing.
      ASSERT_TRUE(res.err);
      EXPECT_EQ(res.err.Text().rfind(c.err, 0), 0u) << res.err.Text();
    } else {
      ASSERT_FALSE(res.err) << res.err.Text();
      EXPECT_EQ(ReadAll(*res.value.Body).value, c.body);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.empty() ? "" : seen.front(), c.proxySaw);
  }

  TransportConfig failing;
  // An error from the chooser ends the request and reaches the caller unchanged.
  failing.Proxy = [](const Request&) -> Result<std::string> { return Error::New("no proxy for you"); };
  Transport f(failing);
  Request req;
  req.URL = "http://printserver.example/";
  EXPECT_EQ(f.RoundTrip(req).err.Text(), "no proxy for you");
}

}  // namespace
}  // namespace kit::httputils
