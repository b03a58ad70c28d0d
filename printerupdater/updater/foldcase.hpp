// Comparison of UTF-8 texts without regard to letter case, by Unicode simple
// case folding, as Windows compares printer and port names.
#pragma once

#include <string_view>

namespace printerupdater::updater {

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace printerupdater::updater
