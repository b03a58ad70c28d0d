// The IPP message model: scalar types, value kinds, attributes, groups, requests and responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

class BodyReader;

// One tag byte: a delimiter tag (0x00 to 0x0F) or a value tag (0x10 and above).
using Tag = int8_t;
using Status = int16_t;
using Operation = int16_t;
// Resolution units: 3 per inch, 4 per centimetre.
using resUnits = int8_t;

struct VersionNumber {
  int8_t Major = 0;
  int8_t Minor = 0;
  bool operator==(const VersionNumber&) const = default;
};

// The version CUPS's ipp back end speaks to the listener's queues.
inline constexpr VersionNumber kIPP10{1, 0};

// A point in time. Microseconds span every year a dateTime can carry, which
// the nanoseconds of system_clock do not.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The current time of the local clock.
inline Time Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// A dateTime value. Crap keeps the three raw zone bytes of a decoded value
// (direction, hours, minutes from UTC); it is empty for values made here.
struct ippTime {
  Time T{};
  std::string Crap;
};

struct ippRange {
  int32_t Lower = 0;
  int32_t Upper = 0;
  bool operator==(const ippRange&) const = default;
};

struct resolution {
  int32_t Xres = 0;
  int32_t Yres = 0;
  resUnits Units = 0;
  bool operator==(const resolution&) const = default;
};

class Value;
// A collection value: member name to one value (text, integer or nested
// collection). std::map keeps byte order, the order the encoder writes.
using Collection = std::map<std::string, Value>;

// One attribute value. The kinds are those the decoder produces and the
// encoder accepts: integers keep the width they were read or made with;
// int64_t is the native-width integer (the 0 of a zero-length integer value);
// std::monostate is "no value" (a collection member without one).
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                               std::string, ippTime, ippRange, resolution, Collection>;

  Value() = default;
  template <class T>
  requires std::constructible_from<Variant, T&&> &&(!std::same_as<std::remove_cvref_t<T>, Value>)Value(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  bool IsNil() const { return Is<std::monostate>(); }
  // The text of a plain text value, or nullptr.
  const std::string* Text() const { return Get<std::string>(); }
  // The number of any integer kind (not a boolean).
  std::optional<int64_t> Integer() const;

  // Go-style type name of the value's kind, used in error texts ("int32", "string").
  const char* TypeName() const;
  // %v prints the plain form, %#v the literal form (texts quoted).
  std::string GoFormat(const kit::FmtSpec& spec) const;
  std::string String() const;
  std::string Literal() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

bool operator==(const ippTime& a, const ippTime& b);

// A time in the local zone as Go prints one: "2006-01-02 15:04:05.7 +0100 CET".
std::string formatLocalTime(Time t);

// One attribute: every value is written back with the one Tag.
struct Attr {
  std::string Name;
  ::ipp::Tag Tag = 0;
  std::vector<Value> Values;

  bool operator==(const Attr&) const = default;
};

using AttrPtr = std::shared_ptr<Attr>;

// An ordered list of shared attributes; handing a group on shares them.
struct AttrGroup {
  std::vector<AttrPtr> Attrs;

  // The first attribute of exactly this name, or nullptr.
  AttrPtr GetAttr(std::string_view name) const;

  bool empty() const { return Attrs.empty(); }
  size_t size() const { return Attrs.size(); }
  void push_back(AttrPtr a) { Attrs.push_back(std::move(a)); }
  auto begin() const { return Attrs.begin(); }
  auto end() const { return Attrs.end(); }
};

// What the IPP library reads of the HTTP request a message came in.
struct HTTPRequestInfo {
  std::string Method;
  // The request target as the client sent it (path and query).
  std::string RequestURI;
  // The declared Content-Length, -1 when unknown (chunked).
  int64_t ContentLength = -1;
  // Carries the request's log entry builder and cancellation.
  kit::Context Context;
};

struct Request {
  int32_t RequestID = 0;
  VersionNumber Version;
  AttrGroup OperationAttrGroup;
  AttrGroup PrinterAttrGroup;
  AttrGroup JobAttrGroup;
  Operation OperationID = 0;
  // Positioned just behind the end-of-attributes tag: what it still yields is the document.
  std::shared_ptr<BodyReader> Reader;
  std::string ClientType;
  std::string IP;
  std::shared_ptr<const HTTPRequestInfo> HTTPRequest;

  // The first attribute of this name in the job group, else in the operation group.
  AttrPtr GetAttr(std::string_view name) const;
  // The multi-line dump for logs.
  std::string String() const;
  // The operation's description, or "UNKNOWN".
  std::string GetIPPOperationDescription() const;
  // requestID, requestURI, clientIP, clientType and jobID, each when known.
  kit::ztlog::Fields logFields() const;
};

struct Response {
  int32_t RequestID = 0;
  VersionNumber Version;
  Status StatusCode = 0;
  AttrGroup OperationAttrGroup;
  AttrGroup PrinterAttrGroup;
  std::vector<AttrGroup> JobAttrGroups;
  AttrGroup UnsupportedAttrGroup;
  // The exchange's response body; not owned, valid while the exchange runs.
  // Operations do not write to it.
  kit::Writer* HTTPResponseWriter = nullptr;
  // Run once the answer has gone out (or failed to): what a client polling
  // meanwhile must not read before it has the answer.
  std::function<void()> AfterAnswer;

  std::string String() const;
  std::string ShortString() const;
  // The status name of StatusCode, or "UNKNOWN".
  std::string GetIPPStatusName() const;
};

}  // namespace ipp
