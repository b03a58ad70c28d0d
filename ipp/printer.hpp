// The printer description of Get-Printer-Attributes: the fixed attributes and the supported-attribute map.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ipp/attrs.hpp"
#include "ipp/printsys.hpp"

namespace ipp {

// Attribute name to value, built afresh for each request from the back end's record.
using SupportedAttributes = std::map<std::string, AttrValue>;

SupportedAttributes getSupportedAttributes(PrinterAttributes& p);

// The bounds of "copies-supported": 1 to the record's Max, which is set to 1
// (and logged) when it is 0 or less.
ippRange copiesSupported(PrinterAttributes& p);

// One media collection: "media-size" with "x-dimension" and "y-dimension",
// and the four margins of 4 mm.
Collection mediaCollection(const MediaType& m);

}  // namespace ipp
