// URL helpers for servers: percent-decoding, query parsing and path cleaning.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/result.hpp"

namespace kit::httpserver {

// Decodes %XX escapes of a path ('+' stays '+'). An escape that is not two hex
// digits fails with "invalid URL escape \"%zz\"".
Result<std::string> PathUnescape(std::string_view s);
// Decodes a query component: %XX escapes and '+' as a blank.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a text for use as one path segment ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view s);
// Escapes a text for use as a query component ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);

// Query parameters: names with their values in the order they were sent.
class Values {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // "a=1&b=2", sorted by name (values of one name keep their order).
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool Empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses a raw query ("a=1&b=x+y"). Pairs that do not decode are left out and
// the first such failure is returned beside the pairs that did.
Result<Values> ParseQuery(std::string_view rawQuery);

// The canonical form of a request path: a leading '/', no empty, "." or ".."
// segments, and the trailing '/' kept when there was one ("//a/./b/../c/" -> "/a/c/").
std::string CleanPath(std::string_view path);

}  // namespace kit::httpserver
