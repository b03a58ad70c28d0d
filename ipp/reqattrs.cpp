/*
 * Turns loosely typed request attributes into typed results. The single-value readers share one
 * template that settles absent, empty and mistyped input, and supply a small getter for the kind
 * they want. The requested-attributes reader walks the whole value list instead.
 */
#include "ipp/reqattrs.hpp"

namespace ipp {

namespace {

// Absent gives no value and bad false; empty or mistyped gives no value and bad true. Values after
// the first are ignored, whatever their kind.
template <class T, class Get>
AttrRead<T> readFirst(const AttrPtr& a, Get get) {
  if (!a) return {};
  if (a->Values.empty()) return {std::nullopt, true};
  std::optional<T> v = get(a->Values.front());
  if (!v) return {std::nullopt, true};
  return {std::move(v), false};
}

}  // namespace

AttrRead<std::string> readText(const AttrPtr& a) {
  return readFirst<std::string>(a, [](const Value& v) -> std::optional<std::string> {
    if (auto t = v.Text()) return *t;
    return std::nullopt;
  });
}

AttrRead<int64_t> readInteger(const AttrPtr& a) {
  return readFirst<int64_t>(a, [](const Value& v) { return v.Integer(); });
}

AttrRead<bool> readBool(const AttrPtr& a) {
  return readFirst<bool>(a, [](const Value& v) -> std::optional<bool> {
    if (auto b = v.Get<bool>()) return *b;
    return std::nullopt;
  });
}

AttrRead<ippRange> readRange(const AttrPtr& a) {
  return readFirst<ippRange>(a, [](const Value& v) -> std::optional<ippRange> {
    if (auto r = v.Get<ippRange>()) return *r;
    return std::nullopt;
  });
}

AttrRead<Collection> readCollection(const AttrPtr& a) {
  return readFirst<Collection>(a, [](const Value& v) -> std::optional<Collection> {
    if (auto c = v.Get<Collection>()) return *c;
    return std::nullopt;
  });
}

// Drops the bad flag, so a mistyped attribute looks the same as an absent one.
std::optional<std::string> textOrNothing(const AttrPtr& a) { return readText(a).value; }

// An attribute without values comes back as present with no names and not bad, unlike in
// readFirst.
RequestedAttributes requestedAttributes(const Request& r) {
  RequestedAttributes out;
  AttrPtr a = r.OperationAttrGroup.GetAttr("requested-attributes");
  if (!a) return out;
  out.present = true;
  for (const auto& v : a->Values) {
    if (!v.Text()) {
      // Names read before the bad value stay in the result, so check bad before using them.
      out.bad = true;
      return out;
    }
    out.names.push_back(*v.Text());
  }
  return out;
}

}  // namespace ipp
