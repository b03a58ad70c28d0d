// The data folder's access: the service's own account alone, with the master
// token's reader group passing through the folder to the token and no further.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/internalapikey/apikey.hpp"
#include "kit/base/error.hpp"

namespace client::freshinstalltasks {

// Mode of the data folder with the reader group and without (the master
// token's rule), of the folders in it (0700) and the most its files keep
// (0660: no exec bit, nothing for other users).
using internalapikey::DataFolderMode;
using internalapikey::DataFolderModeNoGroup;
inline constexpr unsigned InnerFolderMode = 0700;
inline constexpr unsigned FileModeMask = 0660;

// Closes the folder dir and mends what lies in it: the folder gets readerGroup
// (when given) and its mode; each folder inside keeps its owner's rights
// alone, each file loses its exec bits and other users' rights. Symbolic links
// are left as they are and never followed. Returns the first failure; the
// rest is mended all the same.
kit::Error CloseDataFolder(const std::string& dir, std::optional<uint32_t> readerGroup);

}  // namespace client::freshinstalltasks
