// URL parsing that keeps the whole authority: Boost.URL 1.81 ends a host that
// begins with a dotted IPv4 address after the address ("10.0.0.1q:9164" gives
// host 10.0.0.1 and the rest as path), so such authorities are taken apart by
// libcurl's parser instead.
#pragma once

#include <string_view>

#include <boost/url/url.hpp>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace kit::boosturl {

// A URL or a relative reference, as boost::urls::parse_uri_reference reads it,
// except that an authority ("//" after the scheme) is always whole: the host
// and port are exactly the text between "//" and the path. Errors read
// "parse \"<text>\": <reason>".
Result<boost::urls::url> ParseURLReference(std::string_view text);

// The same for an absolute URL (a scheme is required).
Result<boost::urls::url> ParseAbsoluteURL(std::string_view text);

}  // namespace kit::boosturl
