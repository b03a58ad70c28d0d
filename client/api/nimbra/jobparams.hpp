// The parameters of one print job, its authentication, and the server's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/capabilities/capabilities.hpp"
#include "kit/base/error.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::api::nimbra {

// Stands for a job that is authorised without a token; counts as no token.
inline constexpr std::string_view AuthorizedToken = "AUTHORIZED";

struct UsernamePassword {
  std::string Username;
  std::string Password;

  bool operator==(const UsernamePassword&) const = default;
};

struct SignInToken {
  std::string Provider;  // "google" and "microsoft" are recognised
  std::string UserID;
  std::string Token;

  bool operator==(const SignInToken&) const = default;
};

inline constexpr std::string_view ProviderGoogle = "google";
inline constexpr std::string_view ProviderMicrosoft = "microsoft";

// Both parts are embedded: their fields (and JSON keys) sit side by side.
struct Credentials : UsernamePassword, SignInToken {
  bool operator==(const Credentials&) const = default;
};

// Every field is a text; the credentials are embedded so that their keys sit at
// the top level of the JSON object. No lock: the owner serialises changes.
struct JobParams {
  std::string ID;
  std::string PrinterName;  // the printer's address on its server: base URL + "/printers/" + escaped name
  std::string DocumentName;
  capabilities::DuplexType Duplex;
  capabilities::ColorType Color;
  std::string Copies;
  std::string MediaSize;
  std::string MediaHeightMicrons;
  std::string MediaWidthMicrons;
  std::string PageRange;
  std::string ContentType;
  nimbra::Credentials Credentials;
  std::string Remember;  // "true" asks the server for a remembered token
  std::string RememberedToken;

  bool operator==(const JobParams&) const = default;

  // The printer's bare name: the decoded path piece after "/printers/", or "".
  std::string PrinterNameOnly() const;
  // Scheme and host of the printer's address ("https://srv:9164"); none when it does not parse.
  std::optional<std::string> ServerURL() const;

  void SetUsernamePassword(std::string user, std::string password);
  bool HasUsernamePassword() const;
  nimbra::UsernamePassword UsernamePassword() const { return Credentials; }
  void SetRememberedToken(std::string token);
  bool HasRememberedToken() const;
  bool HasSignInToken() const;
  void SetSignInToken(std::string provider, std::string userID, std::string token);
  nimbra::SignInToken SignInToken() const { return Credentials; }
  void RequestRememberMeToken() { Remember = "true"; }
  bool IsSignInWithGoogle() const;
  bool IsSignInWithMicrosoft() const;

  // "missing job ID", then "missing printer name".
  kit::Error Validate() const;
  // The log form; never holds a secret.
  std::string String() const;
};

// The header of a job sent over cloud print.
struct JobDetails {
  std::string ClientVersion;
  std::string PrintToken;
  JobParams Params;
  int64_t FileSize = 0;

  bool operator==(const JobDetails&) const = default;
};

// The answer to a sent job; never written as JSON.
struct JobResponse {
  std::string JobID;
  std::string RememberedToken;

  bool HasToken() const;
  // The token, or "" when there is none.
  std::string Token() const;
};

kit::jsonutil::OrderedJson ToJSON(const Credentials& c);
kit::jsonutil::OrderedJson ToJSON(const JobParams& p);
kit::jsonutil::OrderedJson ToJSON(const JobDetails& d);
kit::Error FromJSON(const kit::jsonutil::Json& j, Credentials& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, JobParams& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, JobDetails& out);

}  // namespace client::api::nimbra
