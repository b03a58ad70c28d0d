/*
 * Turns the service's HTTP answers into values the client can use: a normalised media type, a
 * short text for error messages, or parsed JSON. ErrorBodyText relies on ParseMediaType to decide
 * whether a body may be quoted at all. Both ReadJSONBody overloads differ only in how they fetch
 * the bytes and share one parsing step, so their error texts stay the same.
 */
#include "client/usercontextservice/answer.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "kit/httputils/answer.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"

namespace client::usercontextservice {

namespace {

// Printable ASCII without space and without the listed separators; '/' is among them, so "a/b/c"
// fails on its second part.
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > 0x20 && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// " Text/Plain ; charset=utf-8" gives "text/plain": cut at ';', trimmed, checked, then lowered.
// Without a ';' the whole value is taken.
kit::Result<std::string> ParseMediaType(std::string_view contentType) {
  std::string_view type = Trim(contentType.substr(0, contentType.find(';')));
  if (type.empty()) return kit::Error::New("mime: no media type");
  size_t slash = type.find('/');
  auto tokens = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); };
  if (slash == std::string_view::npos || !tokens(type.substr(0, slash)) || !tokens(type.substr(slash + 1))) {
    return kit::Error::New("mime: expected token after slash");
  }
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string ErrorBodyText(const kit::httputils::Response& resp) {
  auto mediaType = ParseMediaType(resp.Header.Get("Content-Type"));
  if (mediaType.err) {
    kit::log::FromContext().WithError(mediaType.err).Warn("Unable to parse content-type from response");
    return "none";
  }
  if (mediaType.value != "text/plain") {
    kit::log::FromContext().WithFields("mediaType", mediaType.value).Warn("Response body is not text");
    return "none";
  }
  if (!resp.Body) return "";
  std::string text(MaxErrorBodyBytes, '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto r = resp.Body->Read(std::span<char>(text.data() + have, text.size() - have));
    // Counted before the error is looked at, so bytes that arrive together with the end of the
    // body are kept.
    have += r.n;
    if (r.err.Is(kit::ErrEOF)) break;
    if (r.err) return "none";
  }
  text.resize(have);
  return text;
}

namespace {

// On failure out is left untouched.
kit::Error ParseJSON(const kit::Result<std::string>& data, kit::jsonutil::Json& out) {
  if (data.err) return kit::Errorf("failed to read from request body: %w", data.err);
  auto parsed = kit::jsonutil::Parse(data.value);
  if (parsed.err) return kit::Errorf("failed to unmarshal body onto JSON: %w", parsed.err);
  out = std::move(parsed.value);
  return {};
}

}  // namespace

kit::Error ReadJSONBody(kit::Reader& body, kit::jsonutil::Json& out) {
  return ParseJSON(kit::httputils::ReadAllCapped(body), out);
}

kit::Error ReadJSONBody(const kit::httputils::Response& resp, kit::jsonutil::Json& out) {
  return ParseJSON(kit::httputils::ReadAnswer(resp), out);
}

}  // namespace client::usercontextservice
