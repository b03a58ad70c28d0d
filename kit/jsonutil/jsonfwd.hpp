// The names of the JSON value types, for headers that only declare functions taking or giving them.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kit::jsonutil {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace kit::jsonutil
