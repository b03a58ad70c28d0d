#include "kit/httputils/client.hpp"

#include <array>
#include <cctype>

#include "kit/httputils/transport.hpp"

namespace kit::httputils {
namespace {

// "GET" -> "Get", as the operation of an error text.
std::string Operation(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

}  // namespace

Result<Response> HttpClient::Do(const Request& req) const {
  std::shared_ptr<RoundTripper> rt = Transport ? Transport : DefaultTransport();
  Request r = req;
  if (Timeout > Duration::zero()) r.Ctx = req.Ctx.WithTimeout(Timeout).first;
  auto res = rt->RoundTrip(r);
  if (res.err) return Errorf("%s %q: %w", Operation(req.Method), req.URL, res.err);
  return res;
}

Result<Response> HttpClient::Get(const kit::Context& ctx, std::string_view url) const {
  auto req = NewRequest(ctx, "GET", url);
  if (req.err) return req.err;
  return Do(req.value);
}

std::shared_ptr<HttpClient> DefaultClient() {
  static auto* c = new std::shared_ptr<HttpClient>(std::make_shared<HttpClient>());
  return *c;
}

namespace {
constexpr size_t kMaxDrainBytes = 256 * 1024;
}  // namespace

void DrainAndClose(const Response& resp) {
  if (!resp.Body) return;
  // A body that goes on past the bound is cut off with the connection rather than read to its end.
  std::array<char, 32 * 1024> buf;
  for (size_t drained = 0; drained < kMaxDrainBytes;) {
    auto r = resp.Body->Read(buf);
    drained += r.n;
    if (r.err) break;
  }
  resp.Body->Close();
}

}  // namespace kit::httputils
