// Diagnostic dumps of requests and responses for people reading logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ipp/model.hpp"
#include "kit/base/format.hpp"

namespace ipp {

// One growing text buffer; one dumper serves one dump.
class dumper {
 public:
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    buf_ += kit::Sprintf(format, args...);
  }
  void Println(std::string_view line) {
    buf_.append(line);
    buf_ += '\n';
  }
  const std::string& String() const { return buf_; }

 private:
  std::string buf_;
};

inline dumper newDumper() { return dumper(); }

// The dumps, with the time line showing now.
std::string buildRequest(const Request& r, Time now);
std::string buildResponse(const Response& r, Time now);
std::string buildResponseShort(const Response& r, Time now);

// One attribute entry: a tab, the name, ": " and its values.
void logAttr(dumper& d, const Attr& a);
// A value as the dumps show it, by the attribute's tag and name.
std::string describeValue(Tag tag, std::string_view name, const Value& v);
// RFC 3339 to the second in the local zone: "2006-01-02T15:04:05Z" or "...+01:00".
std::string formatRFC3339(Time t);

}  // namespace ipp
