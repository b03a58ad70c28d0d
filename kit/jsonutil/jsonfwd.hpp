// The names of the JSON value types, for headers that only declare functions taking or giving them.
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

namespace kit::jsonutil {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace kit::jsonutil

// How GoogleTest prints either type (found by argument-dependent lookup), as the
// library's operator<< does but defined in jsonutil.cpp: otherwise every test
// that compares a value compiles the library's writer.
namespace nlohmann {
void PrintTo(const json& j, std::ostream* os);
void PrintTo(const ordered_json& j, std::ostream* os);
}  // namespace nlohmann
