/*
 * Stores header fields in a vector and supplies the text rules around them: key spelling, caseless
 * comparison, field validation and reason phrases. Add puts each key in canonical form, while
 * lookups, Set and Del compare through EqualFold, so callers may pass a key in whatever case they
 * like. Searches run from the front, which makes the earliest field the one that Get returns and
 * Set overwrites.
 */
#include "kit/httputils/header.hpp"

#include <algorithm>
#include <cctype>

namespace kit::httputils {
namespace {

// Letters, digits and the punctuation that HTTP allows in a token. Blanks, ':' and control
// characters fall through to false. The parameter is unsigned because std::isalnum is undefined
// for negative values.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
  }
  return false;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only moves the bounds of the view, so the result points into the caller's text and must not
// outlive it. Text of nothing but white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // The whole key is checked before a letter is changed, so a key like "bad key" comes back as it
  // was and never half converted.
  for (char c : out)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  // True at the start and after each '-': "x-MULTI" becomes "X-Multi", with the rest of each word
  // lowered.
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<Field> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

// Never merges with an existing field of the same key; repeated calls keep each value as a field
// of its own, in order.
void Header::Add(std::string_view key, std::string_view value) { fields_.emplace_back(CanonicalHeaderKey(key), value); }

void Header::Set(std::string_view key, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
  if (first == fields_.end()) {
    Add(key, value);
    return;
  }
  // Only the value changes; position and stored key stay. With A=1, B=2, A=3, setting A to 9
  // leaves A=9, B=2.
  first->second = std::string(value);
  // Starts behind the field just written, which would otherwise be erased too. first + 1 is valid
  // because first is not the end here.
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

// Removes all fields of the key and keeps the order of the rest; an absent key changes nothing.
void Header::Del(std::string_view key) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

std::string Header::Get(std::string_view key) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, key)) return f.second;
  // An absent key and a field with an empty value look the same here; Has tells them apart.
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, key)) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
}

// An empty value passes, which lets NewRequest use this function to check a method name as a
// token.
bool ValidHeaderField(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  for (char c : key)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  // The length 3 is given because the view would otherwise end at the NUL and leave it out of the
  // set. CR and LF matter since they end a header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    // 305 and 306 have no case, so both give the empty text.
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
  }
  // Reached by codes without a case; a caller that prints a status line has to cope with an empty
  // phrase.
  return "";
}

}  // namespace kit::httputils
