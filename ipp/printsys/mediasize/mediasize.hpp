// The media size record of the print-server vocabulary and the catalogue of named page sizes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace ipp::printsys::mediasize {

// Upper-case words joined by "_" ("ISO_A4", "NA_LETTER"); "CUSTOM" for a size
// without a name of its own.
using MediaSizeName = std::string;

inline const MediaSizeName Custom = "CUSTOM";

struct MediaSizeOption {
  MediaSizeName Name;
  std::string CustomDisplayName;
  int32_t WidthMicrons = 0;
  int32_t HeightMicrons = 0;
  bool IsDefault = false;
  // Roll or fan-fold media.
  bool IsContinuousFeed = false;

  bool operator==(const MediaSizeOption&) const = default;
};

// JSON keys "name", "customDisplayName", "widthMicrons", "heightMicrons",
// "isDefault" and "IsContinuousFeed"; read without regard to case.
kit::jsonutil::OrderedJson ToJSON(const MediaSizeOption& m);
kit::Error FromJSON(const kit::jsonutil::Json& j, MediaSizeOption& out);

// Page-size keywords ("Letter", "A4", "EnvC5", "om_small-photo"; case-sensitive)
// to records: 171 keys. Built once, before first use; never changed.
const std::unordered_map<std::string, MediaSizeOption>& mediaSizesByPageSize();
// Every value of the map once (171 records, equal ones included), in the map's
// iteration order.
const std::vector<MediaSizeOption>& mediaSizeOptions();

}  // namespace ipp::printsys::mediasize
