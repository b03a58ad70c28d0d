#include "cloud/peer/sdptext.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "kit/base/format.hpp"
#include "kit/base/strings.hpp"
#include "kit/base64/base64.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace cloud::peer::internal {

namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool AllDigits(std::string_view s, size_t maxLen) {
  return !s.empty() && s.size() <= maxLen &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Percent-escapes everything but RFC 3986's unreserved characters.
std::string Escape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

kit::Result<std::string> EncodeDescription(const Description& d) {
  nlohmann::ordered_json j;
  j["type"] = d.type;
  j["sdp"] = d.sdp;
  try {
    return kit::base64::EncodeStd(kit::jsonutil::Text(j));
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("cannot encode session description: %s", e.what());
  }
}

kit::Result<Description> DecodeDescription(std::string_view text) {
  auto raw = kit::base64::DecodeStd(text);
  if (raw.err) return raw.err;
  try {
    auto parsed = kit::jsonutil::Parse(raw.value);
    if (parsed.err) return kit::Errorf("invalid session description: %w", parsed.err);
    const auto& j = parsed.value;
    if (!j.is_object()) return kit::Error::New("session description is not a JSON object");
    Description d;
    if (auto it = j.find("type"); it != j.end() && it->is_string()) d.type = kit::ToLowerASCII(it->get<std::string>());
    if (auto it = j.find("sdp"); it != j.end() && it->is_string()) d.sdp = it->get<std::string>();
    if (d.type != "offer" && d.type != "pranswer" && d.type != "answer" && d.type != "rollback")
      return kit::Errorf("unknown session description type %q", d.type);
    return d;
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("invalid session description: %s", e.what());
  }
}

kit::Result<std::string> EncodeCandidate(const CandidateInit& c) {
  nlohmann::ordered_json j;
  j["candidate"] = c.candidate;
  if (c.sdpMid) j["sdpMid"] = *c.sdpMid;
  if (c.sdpMLineIndex) j["sdpMLineIndex"] = *c.sdpMLineIndex;
  j["usernameFragment"] = c.usernameFragment;
  try {
    return kit::jsonutil::Text(j);
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("cannot encode candidate: %s", e.what());
  }
}

kit::Result<CandidateInit> DecodeCandidate(std::string_view text) {
  try {
    auto parsed = kit::jsonutil::Parse(text);
    if (parsed.err) return kit::Errorf("invalid candidate: %w", parsed.err);
    const auto& j = parsed.value;
    if (!j.is_object()) return kit::Error::New("json: cannot unmarshal candidate: not an object");
    CandidateInit c;
    auto field = [&](const char* key) -> const nlohmann::json* {
      auto it = j.find(key);
      return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = field("candidate")) {
      if (!v->is_string()) return kit::Error::New("json: candidate must be a string");
      c.candidate = v->get<std::string>();
    }
    if (auto* v = field("sdpMid")) {
      if (!v->is_string()) return kit::Error::New("json: sdpMid must be a string");
      c.sdpMid = v->get<std::string>();
    }
    if (auto* v = field("sdpMLineIndex")) {
      if (!v->is_number_unsigned() || v->get<uint64_t>() > 65535)
        return kit::Error::New("json: sdpMLineIndex must be an unsigned 16-bit number");
      c.sdpMLineIndex = static_cast<uint16_t>(v->get<uint64_t>());
    }
    if (auto* v = field("usernameFragment")) {
      if (!v->is_string()) return kit::Error::New("json: usernameFragment must be a string");
      c.usernameFragment = v->get<std::string>();
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("invalid candidate: %s", e.what());
  }
}

kit::Error CheckCandidateLine(std::string_view line) {
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return kit::Error::New("invalid candidate: control character");
  std::string_view body = line;
  if (body.starts_with("a=")) body.remove_prefix(2);
  if (!body.starts_with("candidate:")) return kit::Error::New("invalid candidate: missing \"candidate:\" prefix");
  body.remove_prefix(10);
  auto f = Fields(body);
  if (f.size() < 8) return kit::Error::New("invalid candidate: too few fields");
  std::string transport = kit::ToLowerASCII(f[2]);
  if (!AllDigits(f[1], 3) || (transport != "udp" && transport != "tcp") || !AllDigits(f[3], 10) ||
      !AllDigits(f[5], 5) || std::stoul(std::string(f[5])) > 65535 || f[6] != "typ")
    return kit::Error::New("invalid candidate: malformed fields");
  std::string type = kit::ToLowerASCII(f[7]);
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay")
    return kit::Errorf("invalid candidate: unknown candidate type %s", f[7]);
  return {};
}

std::string CandidateField(std::string_view line, std::string_view which) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  auto f = Fields(line);
  if (which == "protocol") return f.size() > 2 ? kit::ToLowerASCII(f[2]) : std::string();
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == which) return std::string(f[i + 1]);
  return {};
}

CandidateKind KindOf(std::string_view type) {
  if (type == "host") return {ice::Protocol::Host, "host", true};
  if (type == "srflx" || type == "prflx") return {ice::Protocol::Stun, std::string(type), true};
  if (type == "relay") return {ice::Protocol::Turn, "relay", true};
  return {ice::Protocol::Stun, "unknown", false};
}

std::optional<StackURL> ToStackURL(std::string_view url, std::string_view username, std::string_view credential) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = kit::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, end + 1);
    std::string_view after = rest.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty() || host.find_first_of("@/ ") != std::string_view::npos) return std::nullopt;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) return std::nullopt;
  bool secure = scheme == "stuns" || scheme == "turns";
  if (port.empty()) port = secure ? "5349" : "3478";
  if (!AllDigits(port, 5) || std::stoul(std::string(port)) > 65535) return std::nullopt;
  StackURL out;
  if (scheme == "stun") {
    out.url = kit::Sprintf("stun://%s:%s", host, port);
  } else if (scheme == "turn" || scheme == "turns") {
    out.turn = true;
    out.url = kit::Sprintf("%s://%s:%s@%s:%s%s", scheme, Escape(username), Escape(credential), host, port, query);
  } else {
    return std::nullopt;  // the stack has no secure STUN
  }
  return out;
}

}  // namespace cloud::peer::internal
