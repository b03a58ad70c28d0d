/*
 * Reads a window's pixels back from the private X server, counts those near a colour, and writes
 * them out as a PNG built by hand on zlib. Capture starts the desktop if needed and turns the
 * server's image into 0xRRGGBB values, row by row. Count and SavePNG work on that copy alone and
 * need no display. SavePNG assembles the file from Chunk, which uses Put32BE for its numbers.
 */
#include "testing/desktop/screenshot.hpp"

#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "kit/base/format.hpp"
#include "testing/desktop/desktop.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testing::desktop {
namespace {

// Appends the most significant byte first, as PNG wants: 0x0102 becomes 00 00 01 02.
void Put32BE(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The length counts the data alone, while the checksum covers the four type letters as well. The
// empty IEND chunk therefore has length 0 but still a checksum over its type.
void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32BE(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  Put32BE(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

// Each channel must be within tolerance by itself. With rgb 0x102030 and tolerance 2, pixel
// 0x12202f differs by 2, 0 and 1 and counts, while 0x132030 differs by 3 in red and does not.
size_t Image::Count(uint32_t rgb, int tolerance) const {
  size_t n = 0;
  for (uint32_t p : pixels) {
    bool near = true;
    for (int shift : {16, 8, 0}) {
      int a = static_cast<int>((p >> shift) & 0xff), b = static_cast<int>((rgb >> shift) & 0xff);
      near = near && std::abs(a - b) <= tolerance;
    }
    n += near;
  }
  return n;
}

kit::Result<Image> Capture(unsigned long window) {
  const Desktop& d = Start();
  if (d.err) return d.err;
  Display* dpy = XOpenDisplay(d.display.c_str());
  if (!dpy) return kit::Errorf("cannot open display %s", d.display);
  kit::Result<Image> out;
  XWindowAttributes attrs{};
  XImage* img = nullptr;
  if (!XGetWindowAttributes(dpy, window, &attrs)) {
    out.err = kit::Errorf("window %d is not on the screen: it does not exist", window);
  } else if (attrs.map_state != IsViewable) {
    out.err = kit::Errorf("window %d is not on the screen: %s", window,
                          attrs.map_state == IsUnmapped ? "unmapped" : "an ancestor is unmapped");
  } else if (!(img = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                               static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap))) {
    out.err = kit::Errorf("cannot read window %d", window);
  } else {
    out.value.width = attrs.width;
    out.value.height = attrs.height;
    out.value.pixels.reserve(static_cast<size_t>(attrs.width) * attrs.height);
    for (int y = 0; y < attrs.height; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        // The shifts fit a visual with red, green and blue masks 0xff0000, 0xff00 and 0xff. Bits
        // outside the masks are dropped, so 0xff336699 is stored as 0x336699.
        out.value.pixels.push_back(static_cast<uint32_t>(((p & img->red_mask) >> 16 & 0xff) << 16 |
                                                         ((p & img->green_mask) >> 8 & 0xff) << 8 |
                                                         (p & img->blue_mask & 0xff)));
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return out;
}

kit::Error SavePNG(const Image& image, const std::string& path) {
  std::string raw;
  // Each row takes one filter byte and three bytes per pixel, so a 2 by 2 image needs 2 * (1 + 6)
  // = 14 bytes.
  raw.reserve(static_cast<size_t>(image.height) * (1 + 3 * image.width));
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < image.width; ++x) {
      uint32_t p = image.At(x, y);
      raw += static_cast<char>(p >> 16 & 0xff);
      raw += static_cast<char>(p >> 8 & 0xff);
      raw += static_cast<char>(p & 0xff);
    }
  }
  // len goes in as the worst-case capacity and comes back as the size really used, to which packed
  // is then cut.
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                6) != Z_OK) {
    return kit::Error::New("png: compression failed");
  }
  packed.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Put32BE(ihdr, static_cast<uint32_t>(image.width));
  Put32BE(ihdr, static_cast<uint32_t>(image.height));
  // The explicit length 5 keeps the zero bytes; a plain literal would end after the second byte.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary);
  out << png;
  if (!out) return kit::Errorf("png: cannot write %s", path);
  return {};
}

}  // namespace testing::desktop
