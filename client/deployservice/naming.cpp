/*
 * Derives a printer's names in stages. createPrintQueueName joins the name and the cleaned
 * description into the display name, and normalizeQueueName reduces that to what the Windows queue
 * is called. The connection name is built separately from the server's own name or the configured
 * host. convertToPrinterDef puts the results together.
 */
#include "client/deployservice/naming.hpp"

#include "client/config/config.hpp"
#include "client/drivers/drivers.hpp"
#include "kit/base/format.hpp"
#include "kit/httpserver/url.hpp"
#include "kit/log/log.hpp"

namespace client::deployservice {

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid UTF-8.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte matches no case and yields 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  // Must precede the loop, which would otherwise read past the end of a truncated sequence.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  }
  // For C3 A9 the lead byte leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
  return n;
}

// Scanning left to right: a pair of backslashes becomes one, "[" and "]" go.
std::string cleanDescription(std::string_view d) {
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    // Both halves of a pair are consumed at once, so three backslashes become two: one for the
    // pair and the single one left over.
    if (d[i] == '\\' && i + 1 < d.size() && d[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (d[i] != '[' && d[i] != ']') {
      out.push_back(d[i]);
    }
  }
  return out;
}

}  // namespace

// Different texts can end up equal: "a,b" and "a;b" both give "a;b".
std::string windowsQueueName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ',') c = ';';
    if (c == '\\') c = '/';
  }
  return out;
}

std::string printableChars(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8Length(text, i);
    if (n == 1 && static_cast<unsigned char>(text[i]) >= 32) out.push_back(text[i]);
    // An invalid byte is skipped alone, so a good character right after it survives: "A", FF, C3,
    // "B" gives "AB".
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string normalizeQueueName(std::string_view text) { return windowsQueueName(printableChars(text)); }

std::string createPrintQueueName(const api::nimbra::Printer& printer) {
  std::string description = cleanDescription(printer.Description);
  std::string suffix = kit::Sprintf(QueueNameSuffixFormat, description);
  // The size check keeps the subtraction from wrapping around when the name is shorter than the
  // suffix.
  if (printer.Name.size() >= suffix.size() &&
      printer.Name.compare(printer.Name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    kit::log::Debug("This is a Nimbra Print queue name already, skip adding suffix...");
    return printer.Name;
  }
  return kit::Sprintf("%s [%s](Nimbra)", printer.Name, description);
}

// A known host is returned unchanged, without the printer's name, so its printers share one
// connection name.
std::string getPrinterConnName(const std::string& printerName, const std::string& knownHostBaseURL) {
  if (!knownHostBaseURL.empty()) return knownHostBaseURL;
  return kit::Sprintf("https://localhost:9164/printers/%s", kit::httpserver::QueryEscape(printerName));
}

std::string getPrinterConnName(const std::string& printerName) {
  return getPrinterConnName(printerName, config::Current().KnownHostBaseURL);
}

entity::PrinterDef convertToPrinterDef(const api::nimbra::Printer& printer) {
  std::string displayName = createPrintQueueName(printer);
  entity::PrinterDef d;
  d.Name = normalizeQueueName(displayName);
  d.Description = displayName;
  d.Driver = drivers::DefaultForOS();
  d.Connection.Type = std::string(entity::ConnectionTypeNimbraPrint);
  // Uses the server's name, not the queue name, which may have lost or changed characters.
  d.Connection.Name = getPrinterConnName(printer.Name);
  d.AuthMode = printer.AuthMode;
  return d;
}

}  // namespace client::deployservice
