// Draws the tray icon and writes it in the Windows icon format, with nine
// images: 16 to 192 pixels as 32-bit bitmaps and 256 pixels as PNG. Writes
// the icon file and a C++ source holding its bytes.
//   makeicon <out.ico> <out.cpp>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The fields stand in the order PNG stores them; Bitmap writes blue first instead.
struct RGBA {
  uint8_t r, g, b, a;
};

// A printer on a rounded tile in the brand's green (the sign-in page's primary
// colour and its logo mark), in coordinates from 0 to 1.
RGBA Pixel(double x, double y) {
  // Moves the point to the nearest place in the box shrunk by rad, then asks whether it lies
  // within rad of it. On the tile, with edge 0.02 and rad 0.18, (0.03, 0.50) moves to (0.20,
  // 0.50), a distance of 0.17, and is inside; (0.03, 0.03) moves to (0.20, 0.20), about 0.24 away,
  // and is cut off as a corner.
  auto inRoundedBox = [](double x, double y, double x0, double y0, double x1, double y1, double rad) {
    double cx = std::clamp(x, x0 + rad, x1 - rad), cy = std::clamp(y, y0 + rad, y1 - rad);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad;
  };
  const RGBA clear{0, 0, 0, 0}, tile{0x25, 0xaa, 0x27, 0xff}, white{0xff, 0xff, 0xff, 0xff},
      body{0xea, 0xf6, 0xea, 0xff}, slot{0x1b, 0x7f, 0x1d, 0xff};
  // The first match wins, so the order of these tests is the stacking order. The upper paper
  // covers the body's top strip from 0.36 to 0.40, and the body hides the lower paper down to
  // 0.70.
  if (!inRoundedBox(x, y, 0.02, 0.02, 0.98, 0.98, 0.18)) return clear;
  if (x > 0.30 && x < 0.70 && y > 0.16 && y < 0.40) return white;  // paper in
  if (inRoundedBox(x, y, 0.16, 0.36, 0.84, 0.70, 0.06)) {
    if (x > 0.26 && x < 0.74 && y > 0.56 && y < 0.62) return slot;  // output slot
    return body;
  }
  if (x > 0.30 && x < 0.70 && y >= 0.62 && y < 0.84) return white;  // paper out
  return tile;
}

std::vector<RGBA> Draw(int size) {
  std::vector<RGBA> px(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    // Adding 0.5 samples the centre of each pixel: at size 16 the first column is taken at
    // 0.03125, not at the edge.
    for (int x = 0; x < size; ++x) px[static_cast<size_t>(y) * size + x] = Pixel((x + 0.5) / size, (y + 0.5) / size);
  }
  return px;
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
// Lowest byte first, as the icon and bitmap fields need: 40 becomes 28 00 00 00.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Highest byte first, as PNG needs: 40 becomes 00 00 00 28.
void Put32BE(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A bitmap image: the header, the colours bottom-up, and an all-clear mask.
std::string Bitmap(int size) {
  auto px = Draw(size);
  std::string out;
  // The mask has one bit per pixel, with rows padded to 4 bytes: size 16 takes 4 bytes a row, size
  // 48 takes 8.
  int maskRow = ((size + 31) / 32) * 4;
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(size));
  // In an icon the height counts the colour rows and the mask rows together, so a 16-pixel image
  // states 32.
  Put32(out, static_cast<uint32_t>(size * 2));
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(size * size * 4 + maskRow * size));
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const RGBA& p = px[static_cast<size_t>(y) * size + x];
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
    }
  }
  out.append(static_cast<size_t>(maskRow) * size, '\0');
  return out;
}

// The length counts the data alone, while the checksum covers type and data. The type must have
// four characters, since exactly four are copied.
void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32BE(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  Put32BE(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string Png(int size) {
  auto px = Draw(size);
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < size; ++x) {
      const RGBA& p = px[static_cast<size_t>(y) * size + x];
      raw += static_cast<char>(p.r);
      raw += static_cast<char>(p.g);
      raw += static_cast<char>(p.b);
      raw += static_cast<char>(p.a);
    }
  }
  // compressBound gives the worst-case size, and compress2 then sets len to the size really used,
  // so the buffer is cut to it afterwards.
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(len);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Put32BE(ihdr, static_cast<uint32_t>(size));
  Put32BE(ihdr, static_cast<uint32_t>(size));
  // The explicit length is needed because the literal contains zero bytes, which would otherwise
  // end the string early.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", packed);
  Chunk(out, "IEND", "");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: makeicon <out.ico> <out.cpp>\n");
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 64, 96, 128, 192, 256};
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(s == 256 ? Png(s) : Bitmap(s));
  std::string ico;
  Put16(ico, 0);
  Put16(ico, 1);
  Put16(ico, static_cast<uint16_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: 6 + 16 * 9 = 150.
  // The 16-pixel bitmap takes 40 + 1024 + 64 = 1128 bytes, so the second image starts at 1278.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Width and height have one byte each, which cannot hold 256; the icon format writes that size
    // as 0.
    ico += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
    ico += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
    ico += '\0';
    ico += '\0';
    Put16(ico, 1);
    Put16(ico, 32);
    Put32(ico, static_cast<uint32_t>(images[i].size()));
    Put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // The images must follow in the order of their entries, or the offsets above would point at the
  // wrong data.
  for (const auto& img : images) ico += img;

  std::ofstream(argv[1], std::ios::binary) << ico;
  std::ofstream src(argv[2]);
  src << "// Generated by makeicon: the tray icon in the Windows icon format.\n"
         "#include \"usercontextservice/tasktray/tasktray.hpp\"\n\n"
         "namespace usercontextservice::tasktray {\nnamespace {\nconst unsigned char kIcon[] = {";
  for (size_t i = 0; i < ico.size(); ++i) {
    if (i % 16 == 0) src << "\n   ";
    // The cast to unsigned char keeps bytes above 127 from turning negative where char is signed:
    // 0x89 is written as 137.
    src << " " << static_cast<unsigned>(static_cast<unsigned char>(ico[i])) << ",";
  }
  src << "\n};\n}  // namespace\n\nstd::string_view BuiltInIcon() {\n"
         "  return std::string_view(reinterpret_cast<const char*>(kIcon), sizeof kIcon);\n}\n\n"
         "}  // namespace usercontextservice::tasktray\n";
  return src ? 0 : 1;
}
