#include "client/ippurl/ippurl.hpp"

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "client/nimbra/nimbraapi/printername.hpp"
#include "client/nimbraclient/printer_url.hpp"
#include "kit/base/format.hpp"
#include "kit/httpserver/url.hpp"

namespace client::ippurl {

namespace {

const RE2& PathPattern() {
  static const RE2 pattern(PortPathPattern);
  return pattern;
}

// A host name or IPv4 address, then optionally "_" and a port.
const RE2& ServerSegmentPattern() {
  static const RE2 pattern("^([A-Za-z0-9.-]+)(?:_([0-9]{1,5}))?$");
  return pattern;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

kit::Error InvalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return kit::Errorf("encoding/hex: invalid byte: U+%04X '%c'", u, c);
  return kit::Errorf("encoding/hex: invalid byte: U+%04X", u);
}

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

std::string ParseServerURL(const std::string& segment) {
  std::string host, port;
  if (!RE2::FullMatch(segment, ServerSegmentPattern(), &host, &port)) return "";
  if (!port.empty() && std::stoi(port) > 65535) return "";
  return "https://" + host + (port.empty() ? "" : ":" + port);
}

struct ContextKey {};
const ContextKey kContextKey{};

}  // namespace

std::optional<boost::urls::url> IPPURL::ToServerURL() const {
  if (ServerURL.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(ServerURL);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

kit::Context IPPURL::ToContext(const kit::Context& ctx) const {
  return ctx.WithValue(&kContextKey, std::make_shared<const IPPURL>(*this));
}

kit::Result<IPPURL> NewIPPURL(std::string_view target) {
  std::string server, installHex;
  if (!RE2::FullMatch(target, PathPattern(), &server, &installHex)) {
    return kit::Error::New("serverURL is missing");
  }
  auto installName = HexDecode(installHex);
  if (installName.err) return kit::Errorf("installedPrinterName is invalid. error: %v", installName.err);
  IPPURL u;
  u.uri_ = std::string(target);
  u.ServerURL = ParseServerURL(server);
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
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed) return kit::Errorf("parse %q: %s", serverURL, parsed.error().message());
  std::string host = parsed->host_address();
  if (host.empty()) return kit::Errorf("nimbraServerURL \"%s\" is an invalid URL. hostname is empty", serverURL);
  if (installName.empty() || printerName.empty()) {
    return kit::Errorf("printerInstallName=\"%s\" or printerName=\"%s\" can't be empty'", installName, printerName);
  }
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
