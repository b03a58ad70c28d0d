// The built-in driver catalogue: driver kinds, the driver description of each
// kind, the digest of a driver archive, and unpacking a driver archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "client/entity/printerdef.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::drivers {

// A driver kind.
class Driver {
 public:
  explicit Driver(std::string kind) : kind_(std::move(kind)) {}
  const std::string& String() const { return kind_; }
  bool operator==(const Driver&) const = default;

  // The catalogue entry of this kind; the archive rows carry the archive's
  // digest, computed anew on every call (empty when it cannot be read).
  entity::PrinterDriver Get() const;

 private:
  std::string kind_;
};

inline const Driver IPPEverywhere{"IPP Everywhere"};
inline const Driver ZentrelGlobalPostScript{"Zentrel Global PostScript"};
inline const Driver GenericPostScript{"Generic PostScript"};

// Driver names stored in printer definitions.
inline constexpr std::string_view EverywhereDriverName = "everywhere";
inline constexpr std::string_view GlobalPostScriptDriverName = "Zentrel Global PostScript";
inline constexpr std::string_view GlobalPostScriptZip = "Zentrel-Global-PostScript-Win.zip";
inline constexpr std::string_view GenericPostScriptZip = "Generic-Postscript-MacOS-Catalina.zip";

// The kind of a stored driver name (exact, case-sensitive): "everywhere" is
// driverless, the global PostScript name is itself, anything else is generic.
Driver KindOf(std::string_view driverName);

// The entry every discovered printer gets: the global PostScript driver.
entity::PrinterDriver DefaultForOS();

entity::PrinterDriver getWindowsDriver();
entity::PrinterDriver getMacOSDriver();

// The folder that holds the driver archives: "drivers" in the data folder
// ("data/drivers" until the data folder is set).
void SetDataDir(const std::string& dataDir);
std::string DriversDir();

// The SHA-256 digest (lower-case hexadecimal) of an archive in DriversDir.
kit::Result<std::string> getHash(std::string_view archiveName);
// Reads the whole file through the digest and gives it as lower-case hexadecimal.
kit::Result<std::string> fileHashProvider(const EVP_MD* hash, const std::string& path);

// Bounds of one archive's extraction. Driver packages are tens of MiB; the
// largest known is under 300 MiB unpacked.
struct ExtractLimits {
  int64_t maxEntryBytes = int64_t{512} << 20;  // one file, declared or written
  int64_t maxTotalBytes = int64_t{2} << 30;    // all files together
  int64_t maxEntries = 100000;
  // Folders above an entry. Windows paths hold at most 260 characters, so no
  // package goes deeper than 130; the archive writer's own checks cost the
  // square of an entry's depth.
  int64_t maxDepth = 130;
};

// Unpacks every entry of a zip archive under dest with its relative path.
// Only files, folders and links that lead to a place below dest are unpacked;
// anything else (devices, FIFOs, sockets, hard links, absolute paths, "..",
// links leading out, alone or through other links of the archive), an archive
// whose records declare sizes or offsets beyond the file itself, one over the
// limits, and one whose links take more than a fixed budget of steps to follow
// ("too complex") fail the whole extraction, and whatever it had written below
// dest is removed again. Checking the links costs time linear in the
// archive's size, within that budget.
kit::Error ExtractZip(const std::string& archivePath, const std::string& dest);
kit::Error ExtractZipWithin(const std::string& archivePath, const std::string& dest, const ExtractLimits& limits);

}  // namespace client::drivers
