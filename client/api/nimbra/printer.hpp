// The records that describe a print server and its printers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/api/capabilities/capabilities.hpp"
#include "ipp/printsys/mediasize/mediasize.hpp"
#include "kit/base/error.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::api::nimbra {

// The two axes are kept apart because they can differ, as in 600 by 300. Zero means that no value
// was read.
struct Resolution {
  int32_t HorizontalDpi = 0;
  int32_t VerticalDpi = 0;

  bool operator==(const Resolution&) const = default;
};

// Equality compares the lists element by element, so the same options in another order count as
// different capabilities.
struct PrinterCapabilities {
  std::vector<ipp::printsys::mediasize::MediaSizeOption> MediaSizes;
  std::vector<Resolution> Resolutions;
  std::vector<capabilities::ColorType> Color;
  std::vector<capabilities::DuplexType> Duplex;

  bool operator==(const PrinterCapabilities&) const = default;
};

// Callers build this by position, as in Printer{"Lab", "", {}, ""}, so reordering the fields would
// silently swap texts.
struct Printer {
  std::string Name;
  std::string Description;
  PrinterCapabilities Capabilities;
  std::string AuthMode;  // the printer's authentication mode as the server reports it

  bool operator==(const Printer&) const = default;
};

// The flags start as false, so a sign-in method or encryption that the server doesn't mention
// counts as not offered.
struct ServerInfo {
  std::string Version;
  bool ChromeEncryption = false;
  bool SignInUserPass = false;
  bool SignInWithGoogle = false;
  std::string GoogleOAuthClientID;

  bool operator==(const ServerInfo&) const = default;
};

// Overloads are chosen by argument type, so a struct used inside another one needs its own pair
// here.
kit::jsonutil::OrderedJson ToJSON(const Resolution& r);
kit::jsonutil::OrderedJson ToJSON(const PrinterCapabilities& c);
kit::jsonutil::OrderedJson ToJSON(const Printer& p);
kit::jsonutil::OrderedJson ToJSON(const ServerInfo& s);
kit::Error FromJSON(const kit::jsonutil::Json& j, Resolution& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, PrinterCapabilities& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, Printer& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, ServerInfo& out);

}  // namespace client::api::nimbra
