/*
 * Converts the signalling records to and from JSON and holds the time arithmetic for timestamps in
 * milliseconds. Each ToJSON builds an object, with nested records going through their own
 * overload. The FromJSON functions fill the caller's record and report trouble as a returned
 * error, so a failed read can leave a record partly filled. Time holds seconds since 1970 plus
 * nanoseconds that count forward from them, before 1970 as well.
 */
#include "cloud/client/records.hpp"

#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace cloud::client {
namespace ju = ::kit::jsonutil;

namespace {

// Starts from an explicit array so that an empty list is written as [] and not as null; the flush
// of zero candidates depends on it.
OrderedJson Strings(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// An object record without fields: any object (or null) reads as it.
kit::Error EmptyObject(const Json& j, std::string_view name) { return ju::ObjectReader(j, name).Err(); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day falls at the end, so one
  // formula fits the months. For 1970-01-01 z becomes 719468, giving era 4 and doe 135080.
  z += 719468;
  // Integer division truncates toward zero, so negative values are shifted to get the floor: z =
  // -1 gives era -1 and doe 146096, the last day of the 400-year block before.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing, which gives a year from 0 to 399 within the block:
  // 135080 - 92 + 3 - 0 is 134991, so yoe is 369 and y is 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from 0 for March to 11 for February, and five of them from March span 153 days. A
  // doy of 306 gives mp 10 and d 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year: mp 10 gives m 1, and 1969 becomes 1970.
  if (m <= 2) y++;
}

}  // namespace

// Leaves the credential out on purpose of its format, since Connect writes this text to the log; a
// new secret field must stay out as well.
std::string CreateSessionResponse::String() const {
  std::string servers;
  for (const auto& s : ICEConfig.Servers) {
    if (!servers.empty()) servers += " ";
    servers += kit::Sprintf("{URLs:%v Username:%s}", s.URLs, s.Username);
  }
  return kit::Sprintf("{ID:%s ICEConfig:{Servers:[%s] MaxChunkSize:%d}}", ID, servers, ICEConfig.MaxChunkSize);
}

// Unlike the log text, this carries the credential, so its output does not belong in a log.
OrderedJson ToJSON(const ice::RTCICEServer& s) {
  OrderedJson j = OrderedJson::object();
  j["urls"] = Strings(s.URLs);
  j["username"] = s.Username;
  j["credential"] = s.Credential;
  return j;
}
OrderedJson ToJSON(const CreateSessionRequest&) { return OrderedJson::object(); }
OrderedJson ToJSON(const ICEConfig& r) {
  OrderedJson j = OrderedJson::object();
  // Set before the loop so that a config without servers still has the field, as an empty list.
  j["servers"] = OrderedJson::array();
  for (const auto& s : r.Servers) j["servers"].push_back(ToJSON(s));
  j["maxChunkSize"] = r.MaxChunkSize;
  return j;
}
OrderedJson ToJSON(const CreateSessionResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["iceConfig"] = ToJSON(r.ICEConfig);
  return j;
}
// A name and value in nested braces make the JSON library build an object with one field, not an
// array.
OrderedJson ToJSON(const CreateOfferRequest& r) { return OrderedJson{{"iceOffer", r.ICEOffer}}; }
OrderedJson ToJSON(const CreateOfferResponse&) { return OrderedJson::object(); }
OrderedJson ToJSON(const GetAnswerResponse& r) { return OrderedJson{{"iceAnswer", r.ICEAnswer}}; }
OrderedJson ToJSON(const NotifyCandidatesRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["iceCandidates"] = Strings(r.ICECandidates);
  return j;
}
OrderedJson ToJSON(const NotifyCandidatesResponse&) { return OrderedJson::object(); }
OrderedJson ToJSON(const GetServerCandidatesResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["iceCandidates"] = Strings(r.ICECandidates);
  j["updated"] = r.Updated;
  return j;
}
OrderedJson ToJSON(const DeleteSessionResponse&) { return OrderedJson::object(); }

kit::Error DecodeICEServer(const Json& j, ice::RTCICEServer& out) {
  return ju::ObjectReader(j, "RTCICEServer")
      .Read("urls", out.URLs)
      .Read("username", out.Username)
      .Read("credential", out.Credential)
      .Err();
}

kit::Error FromJSON(const Json& j, CreateSessionRequest&) { return EmptyObject(j, "CreateSessionRequest"); }

kit::Error FromJSON(const Json& j, ICEConfig& out) {
  if (auto err = ju::ObjectReader(j, "ICEConfig").Read("maxChunkSize", out.MaxChunkSize).Err()) return err;
  // The reader above accepts null as well as an object, so the kind is checked before the lookup.
  // A missing or null list leaves out.Servers as it was.
  const Json* servers = j.is_object() ? ju::Find(j, "servers") : nullptr;
  if (!servers || servers->is_null()) return {};
  if (!servers->is_array()) return kit::Errorf("ICEConfig.servers: %w", ju::TypeError(*servers, "list"));
  // Replaces earlier entries instead of adding to them. If the third server fails to decode, the
  // first two remain in out.
  out.Servers.clear();
  for (const auto& s : *servers) {
    ice::RTCICEServer server;
    if (auto err = DecodeICEServer(s, server)) return kit::Errorf("ICEConfig.servers: %w", err);
    out.Servers.push_back(std::move(server));
  }
  return {};
}

kit::Error FromJSON(const Json& j, CreateSessionResponse& out) {
  return ju::ObjectReader(j, "CreateSessionResponse").Read("id", out.ID).Read("iceConfig", out.ICEConfig).Err();
}
kit::Error FromJSON(const Json& j, CreateOfferRequest& out) {
  return ju::ObjectReader(j, "CreateOfferRequest").Read("iceOffer", out.ICEOffer).Err();
}
kit::Error FromJSON(const Json& j, CreateOfferResponse&) { return EmptyObject(j, "CreateOfferResponse"); }
kit::Error FromJSON(const Json& j, GetAnswerResponse& out) {
  return ju::ObjectReader(j, "GetAnswerResponse").Read("iceAnswer", out.ICEAnswer).Err();
}
kit::Error FromJSON(const Json& j, NotifyCandidatesRequest& out) {
  return ju::ObjectReader(j, "NotifyCandidatesRequest").Read("iceCandidates", out.ICECandidates).Err();
}
kit::Error FromJSON(const Json& j, NotifyCandidatesResponse&) { return EmptyObject(j, "NotifyCandidatesResponse"); }
kit::Error FromJSON(const Json& j, GetServerCandidatesResponse& out) {
  return ju::ObjectReader(j, "GetServerCandidatesResponse")
      .Read("iceCandidates", out.ICECandidates)
      .Read("updated", out.Updated)
      .Err();
}
kit::Error FromJSON(const Json& j, DeleteSessionResponse&) { return EmptyObject(j, "DeleteSessionResponse"); }

Time Time::FromUnixMilli(int64_t ms) {
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // The remainder takes the sign of ms, so a negative one borrows a second: -1 becomes second -1
  // with 999000000 nanoseconds.
  if (rem < 0) {
    rem += 1000;
    sec--;
  }
  return Time{sec, rem * 1000000};
}

int64_t Time::SinceMillis() const {
  // Unsigned arithmetic wraps where signed overflow would be undefined. Times within about 292
  // years of 1970 come out exact; -62135596800 seconds, the start of year 1, wraps by three times
  // 2^64 and yields -6795364578871, the number the connect test expects in its first poll.
  uint64_t ns = static_cast<uint64_t>(unixSeconds) * 1000000000u + static_cast<uint64_t>(nanos);
  return static_cast<int64_t>(ns) / 1000000;
}

std::string Time::String() const {
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // Same borrowing for days: second -1 becomes day -1 with 86399 seconds, printed as 1969-12-31
  // 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = kit::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  // Nine digits keep the leading zeros, then trailing zeros go: 50000000 prints as .05. The
  // trimming loop needs a nonzero digit to stop at, which this check provides.
  if (nanos != 0) {
    std::string frac = kit::Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

}  // namespace cloud::client
