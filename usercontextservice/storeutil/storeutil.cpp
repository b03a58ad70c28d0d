/*
 * Supplies the JSON and file steps for stores that keep their data in one file. For writing,
 * EncodeLine produces the text that ReplaceFile puts in place; for reading, FileExists tells a
 * missing file from a failing one and DecodeFirst parses the content. Nothing here keeps state or
 * locks, so callers must order their own reads and writes.
 */
#include "usercontextservice/storeutil/storeutil.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace usercontextservice::storeutil {

std::string EncodeLine(const nlohmann::ordered_json& value) {
  std::string text = kit::jsonutil::Dump(value);
  // Outside texts JSON has none of these characters, so every one is inside a text.
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; with the loop's own step this
      // passes all three.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

kit::Result<nlohmann::json> DecodeFirst(std::string_view text) {
  nlohmann::json value;
  try {
    value = kit::jsonutil::ParseFirstOrThrow(text);
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("invalid JSON: %s", e.what());
  }
  return value;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

kit::Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return kit::osutils::standin::WriteFileAtomic(path, data, mode);
}

}  // namespace usercontextservice::storeutil
