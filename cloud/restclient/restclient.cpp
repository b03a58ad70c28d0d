#include "cloud/restclient/restclient.hpp"

#include <array>

#include "kit/httpserver/url.hpp"
#include "kit/httputils/answer.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "kit/random/random.hpp"

namespace cloud::restclient {
namespace {

constexpr size_t kErrorDetailLimit = 1024;
constexpr size_t kClientIdLetters = 16;

// url with the parameters merged into its query, written back in key order.
std::string WithQuery(const std::string& url, const Query& query) {
  if (query.empty()) return url;
  std::string base = url;
  std::string raw;
  if (auto q = url.find('?'); q != std::string::npos) {
    base = url.substr(0, q);
    raw = url.substr(q + 1);
  }
  auto values = kit::httpserver::ParseQuery(raw).value;
  for (const auto& [k, v] : query) values.Add(k, v);
  return base + "?" + values.Encode();
}

}  // namespace

bool RESTClient::OK(const kit::httputils::Response& resp) { return resp.StatusCode >= 200 && resp.StatusCode <= 299; }

std::string portString(int port, bool insecure) {
  if (port == 0 || (!insecure && port == 443) || (insecure && port == 80)) return "";
  return ":" + std::to_string(port);
}

std::string getErrorDetail(const kit::httputils::Response& resp) {
  if (!resp.Body) return "";
  std::string detail;
  std::array<char, 512> buf{};
  while (detail.size() < kErrorDetailLimit) {
    size_t want = std::min(buf.size(), kErrorDetailLimit - detail.size());
    auto r = resp.Body->Read(std::span<char>(buf.data(), want));
    detail.append(buf.data(), r.n);
    if (r.err.Is(kit::ErrEOF)) break;
    if (r.err) return "";
  }
  if (!detail.empty() && detail.back() == '\n') detail.pop_back();
  return detail;
}

kit::Result<RESTClient> NewRESTClient(std::string_view host, std::string_view basePath, std::string_view authToken,
                                      std::string_view userAgent, int port, bool insecure, kit::Duration timeout,
                                      std::shared_ptr<kit::httputils::RoundTripper> transport) {
  if (host.empty()) return kit::Error::New("host is required");
  if (!transport) transport = kit::httputils::NewTraceTransport(kit::httputils::DefaultTransport());
  auto rest = kit::httputils::NewRestClient(std::move(transport), 0, std::string(userAgent));
  if (rest.err) return rest.err;

  RESTClient c;
  c.baseURL_ = kit::Sprintf("%s://%s%s%s", insecure ? "http" : "https", host, portString(port, insecure), basePath);
  c.timeout_ = timeout.count() == 0 ? DefaultTimeout : timeout;
  // The limit covers the whole exchange, the answer body included.
  rest.value->Client()->Timeout = c.timeout_;
  c.httpClient_ = std::move(rest.value);
  c.userAgent_ = userAgent;
  c.authToken_ = authToken;
  return c;
}

kit::Result<kit::httputils::Response> RESTClient::Do(const kit::Context& ctx, std::string_view method,
                                                     std::string_view path, const Query& query,
                                                     const std::optional<OrderedJson>& request,
                                                     const Decoder& answer) const {
  std::optional<std::string> body;
  if (request) {
    try {
      body = ::kit::jsonutil::Text(*request);
    } catch (const std::exception& e) {
      return kit::Errorf("json: %s", e.what());
    }
  }

  std::string url = WithQuery(baseURL_ + std::string(path), query);
  auto req = kit::httputils::NewRequest(ctx, method, url);
  if (req.err) return req.err;
  req.value.Header.Set("Accept", "application/json");
  req.value.Header.Set("Authorization", "Bearer " + authToken_);
  if (body) {
    req.value.Header.Set("Content-Type", "application/json");
    req.value.SetBody(std::move(*body));
  }
  req.value.Header.Set("User-Agent", userAgent_);
  req.value.Header.Set("X-Zentrel-Client-Id", userAgent_ + "-" + kit::random::AlphaString(kClientIdLetters));

  auto sent = httpClient_->Do(std::move(req.value));
  if (sent.err) return sent.err;
  kit::httputils::Response resp = std::move(sent.value);

  auto log = kit::log::FromContext(ctx).WithFields("Request", std::string(method) + " " + url);
  if (!OK(resp)) {
    auto detail = getErrorDetail(resp);
    resp.Close();
    log.WithFields("status", resp.Status, "error", detail).Debug("request failed");
    return resp;
  }
  log.Debug("request completed");
  auto all = kit::httputils::ReadAnswer(resp);
  resp.Close();
  if (all.err) return all.err;
  // An empty body is the decoder's end of input, as for any JSON stream.
  if (kit::httputils::TrimSpace(all.value).empty()) return kit::ErrEOF;
  auto parsed = ::kit::jsonutil::Parse(all.value);
  if (parsed.err) return parsed.err;
  if (answer) {
    if (auto err = answer(parsed.value)) return err;
  }
  return resp;
}

}  // namespace cloud::restclient
