// The rules by which a request names its printer and its job, and the job URI made from a printer URI.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipp/model.hpp"
#include "kit/base/result.hpp"

namespace ipp {

// The pattern named in the error of printerNameFromURI.
inline constexpr std::string_view printerURIPattern = "^.*/printers/([^/]+)";

// The printer name from a printer URI: the segment after the last "/printers/"
// that is followed by at least one character other than "/", up to the next
// "/"; "%25" read as "%", then decoded as a URL query component ("+" is a blank).
kit::Result<std::string> defaultPrinterNameFromURI(std::string_view uri);

// Holds the rule above; replaceable as a whole (set it before serving requests).
extern std::function<kit::Result<std::string>(std::string_view uri)> printerNameFromURI;

// The request's job id from its operation group: "job-id" when present (an
// integer), else the number behind the last "/jobs/" of "job-uri".
std::optional<int32_t> getReqJobID(const Request& r);

// "%s/jobs/%d" with everything before the last "/printers/" of the printer URI
// (empty when it holds none) and the job id.
std::string jobURIFromPrinterURI(std::string_view printerURI, int32_t jobID);

// The segment that "^.*/<marker>/([^/]+)" captures, matched without a regular
// expression; marker is given with its slashes ("/jobs/").
std::optional<std::string_view> lastSegmentAfter(std::string_view s, std::string_view marker);

// Go's url.QueryUnescape: percent escapes decoded, "+" read as a blank.
kit::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace ipp
