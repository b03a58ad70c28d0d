// Queue naming: the Windows queue name, the display name and the connection
// name of a printer that a print server offers, and its printer definition.
#pragma once

#include <string>
#include <string_view>

#include "client/api/nimbra/printer.hpp"
#include "client/entity/printerdef.hpp"

namespace client::deployservice {

// The product suffix of every display name: "[%s](Nimbra)" with the description.
inline constexpr std::string_view QueueNameSuffixFormat = "[%s](Nimbra)";

// Every "," becomes ";" and every backslash "/".
std::string windowsQueueName(std::string_view text);
// The text without characters below 32 or from 128 up (read as UTF-8; a byte
// that is not valid UTF-8 counts as one from 128 up).
std::string printableChars(std::string_view text);
// windowsQueueName of printableChars.
std::string normalizeQueueName(std::string_view text);
// "%s [%s](Nimbra)" with the name and the cleaned description, or the name
// itself when it already ends with the suffix.
std::string createPrintQueueName(const api::nimbra::Printer& printer);
// The configured known host's base URL, or the localhost address of the printer.
std::string getPrinterConnName(const std::string& printerName);
std::string getPrinterConnName(const std::string& printerName, const std::string& knownHostBaseURL);
// The definition for a printer the server offers (no cloud link yet).
entity::PrinterDef convertToPrinterDef(const api::nimbra::Printer& printer);

}  // namespace client::deployservice
