/*
 * Builds the port address of a print queue and parses it back from a request path. MakePortAddress
 * writes the server host and port, the install name in hex and the escaped printer name; NewIPPURL
 * matches such a path, decodes the hex and checks the server segment. A bad path or bad hex is an
 * error, while a refused server segment is only logged and leaves ServerURL empty, so queue and
 * printer stay known. ToContext stores a parsed address under a private key, where FromContext and
 * FromContextOrTarget find it again.
 */
#include "client/ippurl/ippurl.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "client/nimbra/nimbraapi/printername.hpp"
#include "client/nimbraclient/printer_url.hpp"
#include "kit/base/format.hpp"
#include "kit/boosturl/parse.hpp"
#include "kit/httpserver/url.hpp"
#include "kit/log/log.hpp"

namespace client::ippurl {

namespace {

// Compiled once, on first use, and shared by later calls.
const RE2& PathPattern() {
  static const RE2 pattern(PortPathPattern);
  return pattern;
}

// A host name or IPv4 address, "_" and a port.
const RE2& ServerSegmentPattern() {
  // Neither group admits "_", so a segment with two of them, such as "srv_9164_1", cannot match.
  // Five digits at most keep the port within std::stoi's range.
  static const RE2 pattern("^([A-Za-z0-9.-]+)_([0-9]{1,5})$");
  return pattern;
}

// False for an empty text, so "1..2" is not taken as numeric and is refused for its empty label
// instead.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why host is neither a dotted-quad IPv4 address nor a host name; empty when it is one.
// Every other form the resolver reads as an address ("2130706434", "0x7f000002",
// "127.2", "0177.0.0.1") is refused: it would name a machine the text does not show.
std::string HostRefusal(std::string_view host) {
  if (host.size() > 253) return "the host name is longer than 253 characters";
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // With only digit labels the host must be a full dotted quad; "127.2" has two labels and
  // "1.2.3.4.5" has five, so both are refused.
  bool numeric = std::all_of(labels.begin(), labels.end(), AllDigits);
  if (numeric) {
    if (labels.size() != 4) return "a numeric host is not a dotted-quad IPv4 address";
    for (auto l : labels) {
      // The length test comes first and keeps std::stoi to three digits. A leading zero is refused
      // because resolvers may read it as octal, which would make "010" mean 8.
      if (l.size() > 3 || (l.size() > 1 && l[0] == '0') || std::stoi(std::string(l)) > 255) {
        return "a numeric host is not a dotted-quad IPv4 address";
      }
    }
    return "";
  }
  for (auto l : labels) {
    if (l.empty()) return "the host name has an empty label";
    if (l.size() > 63) return "a label of the host name is longer than 63 characters";
    if (l.front() == '-' || l.back() == '-') return "a label of the host name begins or ends with \"-\"";
  }
  // The resolver takes "0x7f000002" or "10.0x1" for an address, never for a name.
  std::string_view last = labels.back();
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return "a hexadecimal host is not a dotted-quad IPv4 address";
  }
  // Reached only when some other label is not numeric, as in "srv.1".
  if (AllDigits(last)) return "a numeric host is not a dotted-quad IPv4 address";
  return "";
}

// "https://<host>:<port>" of a server segment, or why it names no server.
kit::Result<std::string> ParseServerURL(const std::string& segment) {
  std::string host, port;
  if (!RE2::FullMatch(segment, ServerSegmentPattern(), &host, &port)) {
    if (segment.find('_') == std::string::npos) return kit::Error::New("the segment has no \"_<port>\"");
    return kit::Error::New("the segment is not a host name or IPv4 address, \"_\" and a port");
  }
  // The pattern guarantees at least one digit, so port[0] exists. Refusing a leading "0" rules out
  // port 0 as well as spellings such as "09164".
  if (port[0] == '0' || std::stoi(port) > 65535) return kit::Errorf("port %q is not in 1-65535", port);
  if (std::string why = HostRefusal(host); !why.empty()) return kit::Errorf("host %q: %s", host, why);
  return "https://" + host + ":" + port;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control and non-ASCII bytes are reported by number only, so they never enter the error text raw.
kit::Error InvalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return kit::Errorf("encoding/hex: invalid byte: U+%04X '%c'", u, c);
  return kit::Errorf("encoding/hex: invalid byte: U+%04X", u);
}

// Takes two digits at a time, the first as the high half: "4f" gives 4 << 4 | 15, the letter "O".
// A bad digit is reported before an odd length, so "4g" names the "g" while "4f666" fails for its
// length.
kit::Result<std::string> HexDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0) return InvalidHexByte(s[i]);
    if (lo < 0) return InvalidHexByte(s[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < s.size()) {
    if (HexValue(s[i]) < 0) return InvalidHexByte(s[i]);
    return kit::Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

// The address of kContextKey is the key, not its value. ToContext alone stores under it, and
// always a const IPPURL, which is what makes the unchecked cast in FromContext valid.
struct ContextKey {};
const ContextKey kContextKey{};

}  // namespace

std::optional<boost::urls::url> IPPURL::ToServerURL() const {
  if (ServerURL.empty()) return std::nullopt;
  auto parsed = kit::boosturl::ParseAbsoluteURL(ServerURL);
  if (parsed.err) return std::nullopt;
  return std::move(parsed.value);
}

// Stores a copy, so the context does not depend on the lifetime of this object.
kit::Context IPPURL::ToContext(const kit::Context& ctx) const {
  return ctx.WithValue(&kContextKey, std::make_shared<const IPPURL>(*this));
}

kit::Result<IPPURL> NewIPPURL(std::string_view target) {
  std::string server, installHex;
  // Two of the three groups are read. The printer segment must be present but its text is ignored,
  // since PrinterName is derived from the install name.
  if (!RE2::FullMatch(target, PathPattern(), &server, &installHex)) {
    return kit::Error::New("serverURL is missing");
  }
  auto installName = HexDecode(installHex);
  if (installName.err) return kit::Errorf("installedPrinterName is invalid. error: %v", installName.err);
  IPPURL u;
  u.uri_ = std::string(target);
  auto serverURL = ParseServerURL(server);
  if (serverURL.err) {
    kit::log::WithFields("serverSegment", server)
        .WithError(serverURL.err)
        .Warn("The port address names no print server; the job cannot go straight to one");
  }
  // Empty after a refusal, which is how ToServerURL knows there is no server.
  u.ServerURL = serverURL.value;
  u.InstalledPrinterName = installName.value;
  u.PrinterName = nimbra::nimbraapi::NormalisedName(installName.value);
  return u;
}

std::shared_ptr<const IPPURL> FromContext(const kit::Context& ctx) {
  return std::static_pointer_cast<const IPPURL>(ctx.Value(&kContextKey));
}

kit::Result<IPPURL> FromContextOrTarget(const kit::Context& ctx, std::string_view target) {
  if (auto u = FromContext(ctx)) return *u;
  return NewIPPURL(target);
}

kit::Result<std::string> MakePortAddress(std::string_view listenerIP, int listenerPort, std::string_view serverURL,
                                         int tlsPort, std::string_view installName, std::string_view printerName) {
  auto parsed = kit::boosturl::ParseURLReference(serverURL);
  if (parsed.err) return parsed.err;
  std::string host = parsed.value.host_address();
  // A reference can parse without a host: "srv:9164" reads as scheme "srv" and path "9164".
  if (host.empty()) return kit::Errorf("nimbraServerURL \"%s\" is an invalid URL. hostname is empty", serverURL);
  if (installName.empty() || printerName.empty()) {
    return kit::Errorf("printerInstallName=\"%s\" or printerName=\"%s\" can't be empty'", installName, printerName);
  }
  // Hex keeps any byte of the install name inside one segment: "a/b?c" becomes "612f623f63". The
  // port written is tlsPort, whatever port serverURL has.
  return kit::Sprintf("http://%s:%d/ipp/%s/%s/printers/%s", listenerIP, listenerPort,
                      kit::Sprintf("%s_%d", host, tlsPort), HexEncode(installName),
                      kit::httpserver::PathEscape(printerName));
}

std::string HexEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xf]);
  }
  return out;
}

}  // namespace client::ippurl
