// What the per-user stores and the API share: JSON written as the API writes
// it, the first JSON value of a file, and whole-file replacement.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace usercontextservice::storeutil {

// One line of JSON and a line end. Inside texts "<", ">" and "&" are written
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped too, and bytes
// that are not UTF-8 become U+FFFD.
std::string EncodeLine(const nlohmann::ordered_json& value);

// The first JSON value of text; anything after it is ignored.
kit::Result<nlohmann::json> DecodeFirst(std::string_view text);

// False only when the file's status query says it does not exist.
bool FileExists(const std::string& path);

// Replaces the file with data through a temporary file in the same folder and
// a rename, so that a crash leaves the old content or the new, never a part.
kit::Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace usercontextservice::storeutil
