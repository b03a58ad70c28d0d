#include "kit/jsonutil/jsonutil.hpp"

#include <algorithm>
#include <cctype>
#include <new>
#include <ostream>

namespace kit::jsonutil {

namespace {

// Builds the value as the library's own parser does and stops it, before it
// allocates more, at a nesting deeper than kMaxDepth or at a value that would
// take more memory than its budget. The costs are what the library allocates
// for each kind of value on a 64-bit build.
class LimitedParser {
 public:
  LimitedParser(Json& root, int64_t budget) : dom_(root, /*allow_exceptions=*/true), left_(budget) {}

  bool null() { return charge(kSlot) && dom_.null(); }
  bool boolean(bool v) { return charge(kSlot) && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return charge(kSlot) && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return charge(kSlot) && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return charge(kSlot) && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return charge(kSlot + kString + heap(v.size())) && dom_.string(v); }
  bool binary(Json::binary_t& v) { return charge(kSlot + kString + static_cast<int64_t>(v.size())) && dom_.binary(v); }
  bool key(Json::string_t& k) { return charge(kMember + heap(k.size())) && dom_.key(k); }
  bool start_object(std::size_t n) { return enter() && charge(kSlot + kObject) && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && charge(kSlot + kArray) && dom_.start_array(n); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return dom_.parse_error(at, token, ex);
  }

  const std::string& refusal() const { return refusal_; }

 private:
  static constexpr int64_t kSlot = sizeof(Json);
  static constexpr int64_t kArray = 32;   // the vector behind an array
  static constexpr int64_t kObject = 64;  // the map behind an object
  static constexpr int64_t kString = 48;  // the string behind a text
  static constexpr int64_t kMember = 80;  // a map node and its key, the value aside
  // Text beyond the short-string buffer has a block of its own.
  static int64_t heap(std::size_t n) { return n > 15 ? static_cast<int64_t>(n) + 17 : 0; }

  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    refusal_ = kit::Sprintf("nested deeper than %d levels", kMaxDepth);
    return false;
  }
  bool charge(int64_t bytes) {
    left_ -= bytes;
    if (left_ >= 0) return true;
    refusal_ = "its parsed value would take more memory than a text of its size may";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int64_t left_;
  int depth_ = 0;
  std::string refusal_;
};

}  // namespace

kit::Result<Json> Parse(std::string_view text) {
  try {
    Json root;
    LimitedParser p(root, MemoryBudget(text.size()));
    if (!Json::sax_parse(text.begin(), text.end(), &p)) {
      return kit::Errorf("invalid JSON: %s", p.refusal().empty() ? "refused" : p.refusal());
    }
    return root;
  } catch (const Json::exception& e) {
    return kit::Errorf("invalid JSON: %s", e.what());
  } catch (const std::bad_alloc&) {
    return kit::Errorf("invalid JSON: out of memory parsing %d bytes", text.size());
  }
}

namespace detail {
kit::Error ChargeItems(size_t n, size_t itemSize) {
  if (!decodeBudget) return {};
  // Checked by division: n and the size come from the text.
  if (n > 0 && itemSize > static_cast<size_t>(std::max<int64_t>(decodeBudget->left, 0)) / n) {
    decodeBudget->left = -1;
    return kit::Errorf("json: %d items of %d bytes are more than a text of this size may decode to", n, itemSize);
  }
  decodeBudget->left -= static_cast<int64_t>(n * itemSize);
  return {};
}
}  // namespace detail

std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

Json ParseOrThrow(std::string_view text) { return Json::parse(text); }

OrderedJson ParseOrderedOrThrow(std::string_view text) { return OrderedJson::parse(text); }

Json ParseOrDiscarded(std::string_view text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

// Read as the other parses read, not through a stream, so that no second reader
// is compiled: the value and any error are those of operator>>.
Json ParseFirstOrThrow(std::string_view text) {
  Json root;
  nlohmann::detail::json_sax_dom_parser<Json> dom(root, /*allow_exceptions=*/true);
  Json::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, /*strict=*/false);
  return root;
}

std::string Text(const Json& j, int indent) { return j.dump(indent); }

std::string Text(const OrderedJson& j, int indent) { return j.dump(indent); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

kit::Error TypeError(const Json& j, std::string_view target) {
  std::string shown = KindName(j);
  if (j.is_number()) shown += " " + j.dump();
  return kit::Errorf("json: cannot unmarshal %s into a value of type %s", shown, target);
}

OrderedJson ToJSONMap(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return nullptr;
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : *m) o[k] = v;
  return o;
}

}  // namespace kit::jsonutil

namespace nlohmann {
void PrintTo(const json& j, std::ostream* os) { *os << j; }
void PrintTo(const ordered_json& j, std::ostream* os) { *os << j; }
}  // namespace nlohmann
