// HTTP header fields: ordered, multi-valued, keys compared without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::httputils {

// "content-type" -> "Content-Type"; a key with a byte that no header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // Appends a field; the key is put in canonical form.
  void Add(std::string_view key, std::string_view value);
  // Replaces every field of the key with one, where the first stood (else at the end).
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // The first value of the key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Go's http.StatusText: "Not Found" for 404, "" for an unknown code.
std::string_view StatusText(int code);

// ASCII comparison without regard to case, as header keys are compared.
bool EqualFold(std::string_view a, std::string_view b);
// s without leading and trailing ASCII white space (blanks, tabs, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// True when key is an HTTP token and value holds no CR, LF or NUL.
bool ValidHeaderField(std::string_view key, std::string_view value);

}  // namespace kit::httputils
