/*
 * Converts the printer and server records to JSON and back, one overload pair per struct. Writers
 * fill an ordered object, so the order of the assignments is the order of the keys in the text.
 * Readers chain one Read per key and hand back the chain's error at the end. Nested records go
 * through their own overloads, so a key added to a struct has to be added to both of its
 * functions.
 */
#include "client/api/nimbra/printer.hpp"

#include "kit/jsonutil/jsonutil.hpp"

namespace client::api::nimbra {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;
using kit::jsonutil::ToJSONList;

OrderedJson ToJSON(const Resolution& r) {
  OrderedJson j = OrderedJson::object();
  j["horizontalDpi"] = r.HorizontalDpi;
  j["verticalDpi"] = r.VerticalDpi;
  return j;
}

OrderedJson ToJSON(const PrinterCapabilities& c) {
  OrderedJson j = OrderedJson::object();
  // Lists of structs need the helper to convert each element, while colour and duplex values are
  // plain texts and can be assigned directly.
  j["mediaSizes"] = ToJSONList(c.MediaSizes);
  j["resolutions"] = ToJSONList(c.Resolutions);
  j["color"] = c.Color;
  j["duplex"] = c.Duplex;
  return j;
}

OrderedJson ToJSON(const Printer& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.Name;
  j["description"] = p.Description;
  j["capabilities"] = ToJSON(p.Capabilities);
  j["authMode"] = p.AuthMode;
  return j;
}

OrderedJson ToJSON(const ServerInfo& s) {
  OrderedJson j = OrderedJson::object();
  j["version"] = s.Version;
  j["chromeEncryption"] = s.ChromeEncryption;
  j["signInUserPass"] = s.SignInUserPass;
  j["signInWithGoogle"] = s.SignInWithGoogle;
  // The key ends in "Id" while the field ends in "ID"; the key is what the other side sees, so
  // renaming the field must not alter it.
  j["googleOAuthClientId"] = s.GoogleOAuthClientID;
  return j;
}

kit::Error FromJSON(const Json& j, Resolution& out) {
  return ObjectReader(j, "Resolution")
      .Read("horizontalDpi", out.HorizontalDpi)
      .Read("verticalDpi", out.VerticalDpi)
      .Err();
}

// Each list is read straight into its field; a null list, such as "duplex":null, is accepted and
// leaves a fresh record's list empty.
kit::Error FromJSON(const Json& j, PrinterCapabilities& out) {
  return ObjectReader(j, "PrinterCapabilities")
      .Read("mediaSizes", out.MediaSizes)
      .Read("resolutions", out.Resolutions)
      .Read("color", out.Color)
      .Read("duplex", out.Duplex)
      .Err();
}

kit::Error FromJSON(const Json& j, Printer& out) {
  return ObjectReader(j, "Printer")
      .Read("name", out.Name)
      .Read("description", out.Description)
      .Read("capabilities", out.Capabilities)
      .Read("authMode", out.AuthMode)
      .Err();
}

kit::Error FromJSON(const Json& j, ServerInfo& out) {
  return ObjectReader(j, "ServerInfo")
      .Read("version", out.Version)
      .Read("chromeEncryption", out.ChromeEncryption)
      .Read("signInUserPass", out.SignInUserPass)
      .Read("signInWithGoogle", out.SignInWithGoogle)
      .Read("googleOAuthClientId", out.GoogleOAuthClientID)
      .Err();
}

}  // namespace client::api::nimbra
