/*
 * Builds the address by plain concatenation, so a server URL ending in a slash yields
 * "//printers/".
 */
#include "client/nimbraclient/printer_url.hpp"

#include "kit/httpserver/url.hpp"

namespace client::nimbraclient {

std::string PrinterURL(std::string_view serverURL, std::string_view printerName) {
  std::string out(serverURL);
  out += "/printers/";
  out += kit::httpserver::PathEscape(printerName);
  return out;
}

}  // namespace client::nimbraclient
