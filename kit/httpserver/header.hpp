// Header: an ordered multi-map of HTTP header fields with case-insensitive names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::httpserver {

// The canonical form of a header name: the first letter and every letter after
// a hyphen upper-case, the rest lower-case ("content-type" -> "Content-Type").
// A name holding a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a valid header field name (a token).
bool ValidHeaderName(std::string_view name);

// Fields keep the order in which they were added; names are compared without
// regard to case and stored in canonical form.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // True when a comma-separated value of name equals token, ignoring case
  // ("Connection: keep-alive, Close" has the token "close").
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& Fields() const { return fields_; }
  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kit::httpserver
