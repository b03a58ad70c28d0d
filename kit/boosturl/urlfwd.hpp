// The declaration of boost::urls::url alone, for headers that only name the
// type: its full header costs seconds of compile time in every unit.
#pragma once

namespace boost::urls {
class url;
}  // namespace boost::urls
