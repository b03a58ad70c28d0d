// What a window of the private desktop (desktop.hpp) shows: its pixels, read
// back from the X server, and a PNG file of them for a person to look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/base/result.hpp"

namespace testing::desktop {

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row from the top

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels within tolerance (per channel) of rgb.
  size_t Count(uint32_t rgb, int tolerance = 0) const;
};

// The window's contents as they are on the screen now.
kit::Result<Image> Capture(unsigned long window);
// Writes the image as an 8-bit RGB PNG.
kit::Error SavePNG(const Image& image, const std::string& path);

}  // namespace testing::desktop
