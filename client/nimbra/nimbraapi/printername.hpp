// The printer key of a queue or printer name.
#pragma once

#include <string>
#include <string_view>

namespace client::nimbra::nimbraapi {

// The text before the last "[", trimmed; the name unchanged (not trimmed) when
// it holds no "[". A queue name "%s [%s](Nimbra)" gives back the printer name.
std::string NormalisedName(std::string_view name);

}  // namespace client::nimbra::nimbraapi
