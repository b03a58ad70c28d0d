// The records of the cloud signalling protocol, their JSON forms, and the service's point in time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/ice/ice.hpp"
#include "kit/base/error.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace cloud::client {

using Json = ::kit::jsonutil::Json;
using OrderedJson = ::kit::jsonutil::OrderedJson;

// Sent as an empty object.
struct CreateSessionRequest {};

struct ICEConfig {
  std::vector<ice::RTCICEServer> Servers;  // "servers"
  int64_t MaxChunkSize = 0;                // "maxChunkSize"; read and not used
};

struct CreateSessionResponse {
  std::string ID;                        // "id": the session ID
  ::cloud::client::ICEConfig ICEConfig;  // "iceConfig"

  // The ID and each server's URLs and user name; never a credential.
  std::string String() const;
};

struct CreateOfferRequest {
  std::string ICEOffer;  // "iceOffer": the encoded offer of the local peer
};
struct CreateOfferResponse {};

struct GetAnswerResponse {
  std::string ICEAnswer;  // "iceAnswer"
};

struct NotifyCandidatesRequest {
  std::vector<std::string> ICECandidates;  // "iceCandidates": JSON candidate texts
};
struct NotifyCandidatesResponse {};

struct GetServerCandidatesResponse {
  std::vector<std::string> ICECandidates;  // "iceCandidates"
  int64_t Updated = 0;                     // "updated": milliseconds since 1970-01-01 UTC
};

struct DeleteSessionResponse {};

OrderedJson ToJSON(const ice::RTCICEServer& s);
OrderedJson ToJSON(const CreateSessionRequest& r);
OrderedJson ToJSON(const ICEConfig& r);
OrderedJson ToJSON(const CreateSessionResponse& r);
OrderedJson ToJSON(const CreateOfferRequest& r);
OrderedJson ToJSON(const CreateOfferResponse& r);
OrderedJson ToJSON(const GetAnswerResponse& r);
OrderedJson ToJSON(const NotifyCandidatesRequest& r);
OrderedJson ToJSON(const NotifyCandidatesResponse& r);
OrderedJson ToJSON(const GetServerCandidatesResponse& r);
OrderedJson ToJSON(const DeleteSessionResponse& r);

// Keys are matched in any case; unknown keys are ignored; missing ones leave fields empty.
kit::Error DecodeICEServer(const Json& j, ice::RTCICEServer& out);
kit::Error FromJSON(const Json& j, CreateSessionRequest& out);
kit::Error FromJSON(const Json& j, ICEConfig& out);
kit::Error FromJSON(const Json& j, CreateSessionResponse& out);
kit::Error FromJSON(const Json& j, CreateOfferRequest& out);
kit::Error FromJSON(const Json& j, CreateOfferResponse& out);
kit::Error FromJSON(const Json& j, GetAnswerResponse& out);
kit::Error FromJSON(const Json& j, NotifyCandidatesRequest& out);
kit::Error FromJSON(const Json& j, NotifyCandidatesResponse& out);
kit::Error FromJSON(const Json& j, GetServerCandidatesResponse& out);
kit::Error FromJSON(const Json& j, DeleteSessionResponse& out);

// A point in time with nanoseconds, over the whole range the service's "since"
// query can name. The zero value is midnight UTC at the start of 1 January of
// the year 1: a moment before any candidate.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unixSeconds = kZeroUnixSeconds;
  int64_t nanos = 0;  // 0 to 999999999

  static Time FromUnixMilli(int64_t ms);
  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Nanoseconds since 1970 in signed 64-bit arithmetic that wraps, divided by
  // 1,000,000 toward zero: the value of the "since" query.
  int64_t SinceMillis() const;
  // "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction without trailing zeros).
  std::string String() const;

  bool operator==(const Time&) const = default;
};

}  // namespace cloud::client
