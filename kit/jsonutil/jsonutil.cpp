#include "kit/jsonutil/jsonutil.hpp"

#include <algorithm>
#include <cctype>

namespace kit::jsonutil {

kit::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return kit::Errorf("invalid JSON: %s", e.what());
  }
}

std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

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
