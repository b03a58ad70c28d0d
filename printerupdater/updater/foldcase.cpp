/*
 * Walks two UTF-8 texts side by side, one code point at a time, and stops at the first pair that
 * differs after folding.
 */
#include "printerupdater/updater/foldcase.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace printerupdater::updater {

bool EqualFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  int32_t i = 0, j = 0;
  while (i < na && j < nb) {
    UChar32 ca = 0, cb = 0;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    // Malformed bytes decode to a negative value and match only each other.
    if (ca < 0 || cb < 0) {
      if (ca != cb) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Both texts must be used up: "ab" and "abc" differ. Byte lengths are no shortcut, since "k"
  // (one byte) and the Kelvin sign (three bytes) fold alike.
  return i == na && j == nb;
}

}  // namespace printerupdater::updater
