// A queue's port address on the loopback IPP listener: made for each queue, parsed back from each request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/boosturl/urlfwd.hpp"

#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace client::ippurl {

// The RE2 pattern of a port address path, as the listener's requests carry it.
inline constexpr std::string_view PortPathPattern =
    "^/ipp/(?P<serverURL>[^/]+)/(?P<installPrinterNameHex>[^/]+)/printers/(?P<printerName>[^/]+)$";

// The port address parsed back from a request target
// "/ipp/<host>_<port>/<install name in hex>/printers/<printer name>".
class IPPURL {
 public:
  // The request target as received.
  const std::string& URI() const { return uri_; }

  // "https://<host>:<port>" of the server segment. Empty when the segment is not
  // a host name or IPv4 address with an optional port: a request path can name
  // a server, never user info, a query, a fragment or any other URL form.
  std::string ServerURL;
  // The decoded install name (the Windows queue name).
  std::string InstalledPrinterName;
  // The printer key of the install name (NormalisedName).
  std::string PrinterName;

  // ServerURL parsed; none when it is empty or does not parse. Readers of the
  // server go through this, so an unusable segment routes the job through cloud print.
  std::optional<boost::urls::url> ToServerURL() const;

  // A context carrying this address.
  kit::Context ToContext(const kit::Context& ctx) const;

 private:
  friend kit::Result<IPPURL> NewIPPURL(std::string_view target);
  std::string uri_;
};

// Fails with "serverURL is missing" when the target is not a port path, and
// with "installedPrinterName is invalid. error: %v" when the install segment is
// not hexadecimal.
kit::Result<IPPURL> NewIPPURL(std::string_view target);

// The address a context carries, or nullptr.
std::shared_ptr<const IPPURL> FromContext(const kit::Context& ctx);
// The address the context carries, else NewIPPURL of the target.
kit::Result<IPPURL> FromContextOrTarget(const kit::Context& ctx, std::string_view target);

// "http://<listener>:<port>/ipp/<server host>_<tlsPort>/<hex install name>/printers/<escaped printer name>".
// The server URL's own port is not used. Fails when the server URL does not
// parse or has no host, or when either name is empty.
kit::Result<std::string> MakePortAddress(std::string_view listenerIP, int listenerPort, std::string_view serverURL,
                                         int tlsPort, std::string_view installName, std::string_view printerName);

// The bytes of a text as lower-case hexadecimal, two digits each.
std::string HexEncode(std::string_view s);

}  // namespace client::ippurl
