// Typed reads of request attributes: absent, present with a value of the needed kind, or mistyped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipp/model.hpp"

namespace ipp {

// A read of one attribute's first value. bad: the attribute is there but has
// no value, or its first value is of another kind; the operations answer
// client-error-bad-request then.
template <class T>
struct AttrRead {
  std::optional<T> value;
  bool bad = false;
  bool ok() const { return value.has_value(); }
};

AttrRead<std::string> readText(const AttrPtr& a);
AttrRead<int64_t> readInteger(const AttrPtr& a);
AttrRead<bool> readBool(const AttrPtr& a);
AttrRead<ippRange> readRange(const AttrPtr& a);
AttrRead<Collection> readCollection(const AttrPtr& a);

// The first value when it is text, else nothing (an attribute that counts as
// missing unless its value is text).
std::optional<std::string> textOrNothing(const AttrPtr& a);

// "requested-attributes" of the operation group. bad: a value that is not text.
struct RequestedAttributes {
  bool present = false;
  std::vector<std::string> names;
  bool bad = false;
};
RequestedAttributes requestedAttributes(const Request& r);

}  // namespace ipp
