// A printer's address on its print server.
#pragma once

#include <string>
#include <string_view>

namespace client::nimbraclient {

// "%s/printers/%s": the server URL as it stands and the printer name escaped as
// one path segment (a blank becomes %20, a slash %2F).
std::string PrinterURL(std::string_view serverURL, std::string_view printerName);

// The escaping PrinterURL applies to the name: letters, digits and
// "-_.~$&+:=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view s);

}  // namespace client::nimbraclient
