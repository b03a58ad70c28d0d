/*
 * Formats session records and binary security identifiers as text, reading only the record's own
 * fields.
 */
#include "kit/osutils/win/records.hpp"

#include "kit/base/format.hpp"

namespace kit::osutils::win {

std::string SessionInfo::String() const {
  return Sprintf(
      "ExecEnvID: %d, SessionID: %d, SessionName: %s, HostName: %s, State: %d, UserName: %s, DomainName: %s, "
      "FarmName: %s",
      ExecEnvID, SessionID, SessionName, HostName, State, UserName, DomainName, FarmName);
}

std::string Sid::String() const {
  // Revision, sub-authority count, a 48-bit big-endian authority, then
  // little-endian 32-bit sub-authorities.
  if (bytes.size() < 8) return "";
  uint64_t authority = 0;
  // The highest byte comes first, so each step shifts the earlier bytes up by eight bits.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::string out = Sprintf("S-%d-%d", bytes[0], authority);
  size_t count = bytes[1];
  // The size check stops at the last complete sub-authority: 16 bytes hold two, even if the count
  // byte says three.
  for (size_t k = 0; k < count && 8 + 4 * k + 4 <= bytes.size(); ++k) {
    const uint8_t* p = &bytes[8 + 4 * k];
    uint32_t sub = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    out += Sprintf("-%d", sub);
  }
  return out;
}

}  // namespace kit::osutils::win
