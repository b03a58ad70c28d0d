// A printer's address on its print server.
#pragma once

#include <string>
#include <string_view>

namespace client::nimbraclient {

// "%s/printers/%s": the server URL as it stands and the printer name escaped as
// one path segment: letters, digits and "-_.~$&+:=@" stay, every other byte
// becomes %XX (a blank %20, a slash %2F).
std::string PrinterURL(std::string_view serverURL, std::string_view printerName);

}  // namespace client::nimbraclient
