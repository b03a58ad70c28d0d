// JSON reading and writing with the rules of the service's wire formats.
//
// Readers match an object's keys exactly and, failing that, without regard to
// case; a null value leaves a field as it was (lists and maps become empty);
// a value of the wrong kind is an error. Writers keep the order in which keys
// are added, and never fail on text that is not valid UTF-8.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace kit::jsonutil {

// Parses a JSON text; a syntax error becomes an error value. Texts come from
// peers, so a value nested deeper than kMaxDepth, or one whose parsed form would
// take more than MemoryBudget(text.size()) bytes, is refused while it is read.
kit::Result<Json> Parse(std::string_view text);

inline constexpr int kMaxDepth = 64;
// The memory a text of n bytes may take once parsed, and again once decoded.
constexpr int64_t MemoryBudget(size_t n) { return 16 * static_cast<int64_t>(n) + (int64_t{64} << 10); }

namespace detail {
// What a decode may still give to the items of lists and maps: a short text
// such as "[null,null]" would otherwise become many large default records.
struct DecodeBudget {
  int64_t left;
};
inline thread_local DecodeBudget* decodeBudget = nullptr;

// Takes n items of the given size from the budget in force, if any.
kit::Error ChargeItems(size_t n, size_t itemSize);

// Puts a budget in force for one decode, the one before it back afterwards.
class DecodeScope {
 public:
  explicit DecodeScope(size_t textBytes) : budget_{MemoryBudget(textBytes)}, outer_(decodeBudget) {
    decodeBudget = &budget_;
  }
  ~DecodeScope() { decodeBudget = outer_; }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  DecodeBudget budget_;
  DecodeBudget* outer_;
};
}  // namespace detail
// Compact text of a value; bytes that are not UTF-8 become U+FFFD.
std::string Dump(const OrderedJson& j);

// The library's reader and writer are compiled in jsonutil.cpp alone, which
// saves every other file a second or more of compiling: the program reads and
// writes JSON through Parse and Dump above or through these.

// Parses a text of the program's own (a file it wrote, a test's) without Parse's
// limits; a syntax error throws Json::parse_error.
Json ParseOrThrow(std::string_view text);
OrderedJson ParseOrderedOrThrow(std::string_view text);
// As ParseOrThrow, but a syntax error gives a discarded value (is_discarded()).
Json ParseOrDiscarded(std::string_view text);
// The first value of text, as a stream's operator>> reads it: what follows is not read.
Json ParseFirstOrThrow(std::string_view text);

// The text of a value, compact or indented by indent spaces; bytes that are not
// UTF-8 throw Json::type_error.
std::string Text(const Json& j, int indent = -1);
std::string Text(const OrderedJson& j, int indent = -1);

// ASCII comparison without regard to case, as keys are matched.
bool EqualFold(std::string_view a, std::string_view b);

// The value stored under key in obj: the exact key first, else the first key
// that equals it without regard to ASCII case; nullptr when absent or when obj
// is not an object.
const Json* Find(const Json& obj, std::string_view key);

// The JSON kind of a value as an error text names it ("string", "number", ...).
std::string KindName(const Json& j);

kit::Error TypeError(const Json& j, std::string_view target);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decodes j into out. Types of the program provide
//   kit::Error FromJSON(const Json& j, T& out)
// found by argument-dependent lookup; texts, flags, integers, lists, text-keyed
// maps and optionals are handled here.
template <class T>
kit::Error Decode(const Json& j, T& out);

// Reads the fields of one object in turn; the first error sticks.
class ObjectReader {
 public:
  // typeName names the record in error texts.
  ObjectReader(const Json& j, std::string_view typeName) : j_(j), typeName_(typeName) {
    if (!j.is_object() && !j.is_null()) err_ = TypeError(j, typeName_);
  }

  template <class T>
  ObjectReader& Read(std::string_view key, T& out) {
    if (err_ || !j_.is_object()) return *this;
    if (const Json* v = Find(j_, key)) {
      if (kit::Error e = Decode(*v, out)) err_ = kit::Errorf("%s.%s: %w", typeName_, key, e);
    }
    return *this;
  }

  // True when the value was null: an object reader leaves its record unchanged then.
  bool IsNull() const { return j_.is_null(); }
  kit::Error Err() const { return err_; }

 private:
  const Json& j_;
  std::string typeName_;
  kit::Error err_;
};

template <class T>
kit::Error Decode(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string");
    out = j.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError(j, "bool");
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(j, "integer in range");
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return TypeError(j, "unsigned integer");
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return TypeError(j, "integer in range");
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return TypeError(j, "integer in range");
      }
      out = static_cast<T>(v);
      return {};
    }
    return TypeError(j, "integer");
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return TypeError(j, "list");
    if (kit::Error e = detail::ChargeItems(j.size(), sizeof(typename T::value_type))) return e;
    T items;
    items.reserve(j.size());
    for (const auto& v : j) {
      typename T::value_type item{};
      if (kit::Error e = Decode(v, item)) return e;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsTextMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return TypeError(j, "map");
    // A map node holds its key and value beside the tree's own links.
    if (kit::Error e = detail::ChargeItems(j.size(), sizeof(typename T::value_type) + 32)) return e;
    T items;
    for (const auto& [k, v] : j.items()) {
      typename T::mapped_type item{};
      if (kit::Error e = Decode(v, item)) return e;
      items[k] = std::move(item);
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type item{};
    if (out) item = *out;
    if (kit::Error e = Decode(j, item)) return e;
    out = std::move(item);
    return {};
  } else {
    return FromJSON(j, out);
  }
}

// Parses text and decodes it into out.
template <class T>
kit::Error Unmarshal(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (parsed.err) return parsed.err;
  detail::DecodeScope budget(text.size());
  return Decode(parsed.value, out);
}

// A list of records as a JSON array, each through its ToJSON.
template <class T>
OrderedJson ToJSONList(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& item : items) a.push_back(ToJSON(item));
  return a;
}

// A text-keyed map, or null when absent.
OrderedJson ToJSONMap(const std::optional<std::map<std::string, std::string>>& m);

}  // namespace kit::jsonutil
