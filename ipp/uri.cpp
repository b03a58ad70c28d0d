/*
 * Printer and job lookups both cut a segment out of a URI with lastSegmentAfter, which returns a
 * view into the caller's text. The printer path copies that segment, rewrites "%25" and hands it
 * to QueryUnescape; the job path parses it as a 32-bit number. Malformed input comes back as an
 * error result or nullopt.
 */
#include "ipp/uri.hpp"

#include <charconv>

#include "kit/base/format.hpp"

namespace ipp {

std::function<kit::Result<std::string>(std::string_view uri)> printerNameFromURI = defaultPrinterNameFromURI;

// Searches backwards, stepping to the previous marker while the current one has no segment. In
// "/printers/a/printers//x" the marker at 11 is followed by "/", so the one at 0 is used and
// yields "a".
std::optional<std::string_view> lastSegmentAfter(std::string_view s, std::string_view marker) {
  // The greedy ".*" takes the last occurrence that is followed by a non-"/";
  // like "." it does not cross a line end.
  size_t from = s.find('\n');
  while (true) {
    size_t p = s.rfind(marker, from);
    if (p == std::string_view::npos) return std::nullopt;
    size_t start = p + marker.size();
    if (start < s.size() && s[start] != '/') {
      size_t stop = s.find('/', start);
      return s.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    }
    // Without this exit p - 1 would wrap to npos and the search would start over without end.
    if (p == 0) return std::nullopt;
    from = p - 1;
  }
}

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass from left to right that does not rescan replaced text, so "%2525" becomes "%25". from
// must not be empty, or pos would not advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

kit::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A missing digit counts as -1, so a cut-off escape fails like a non-hex one.
      int hi = i + 1 < s.size() ? unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return kit::Errorf("invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

kit::Result<std::string> defaultPrinterNameFromURI(std::string_view uri) {
  auto segment = lastSegmentAfter(uri, "/printers/");
  if (!segment)
    return kit::Errorf("badly formed printer uri: %q. Doesn't match %q", std::string(uri), printerURIPattern);
  std::string name(*segment);
  replaceAll(name, "%25", "%");
  auto decoded = QueryUnescape(name);
  if (decoded.err)
    return kit::Errorf("failed to unescaped printer name in URI, err : %v, name : %v", decoded.err,
                       std::string(*segment));
  return decoded.value;
}

std::optional<int32_t> getReqJobID(const Request& r) {
  // A "job-id" that is present decides alone: without a usable value the result is nullopt, and
  // "job-uri" is not tried.
  if (auto id = r.OperationAttrGroup.GetAttr("job-id")) {
    if (id->Values.empty()) return std::nullopt;
    auto n = id->Values.front().Integer();
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*n);
  }
  auto uri = r.OperationAttrGroup.GetAttr("job-uri");
  if (!uri || uri->Values.empty() || !uri->Values.front().Text()) return std::nullopt;
  auto segment = lastSegmentAfter(*uri->Values.front().Text(), "/jobs/");
  if (!segment) return std::nullopt;
  // An optional sign, then decimal digits, and nothing else.
  std::string_view digits = *segment;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars accepts a minus itself, so without this check "--3" would pass as a number.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Rejects trailing characters as well as numbers too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

std::string jobURIFromPrinterURI(std::string_view printerURI, int32_t jobID) {
  // Unlike lastSegmentAfter, this takes the last marker even when no name follows it.
  size_t p = printerURI.rfind("/printers/", printerURI.find('\n'));
  std::string_view prefix = p == std::string_view::npos ? std::string_view() : printerURI.substr(0, p);
  return kit::Sprintf("%s/jobs/%d", prefix, jobID);
}

}  // namespace ipp
