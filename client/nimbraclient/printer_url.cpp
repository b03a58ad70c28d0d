#include "client/nimbraclient/printer_url.hpp"

namespace client::nimbraclient {

std::string EscapePathSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

std::string PrinterURL(std::string_view serverURL, std::string_view printerName) {
  std::string out(serverURL);
  out += "/printers/";
  out += EscapePathSegment(printerName);
  return out;
}

}  // namespace client::nimbraclient
