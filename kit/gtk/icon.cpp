#include "kit/gtk/icon.hpp"

#include "kit/base/format.hpp"

namespace kit::gtk {
namespace {

int SizeOrDefault(int size) { return size > 0 ? size : kDefaultIconSize; }

// The loader's size-prepared callback: every image is scaled to the asked size.
void ScaleTo(GdkPixbufLoader* loader, gint, gint, gpointer data) {
  int size = GPOINTER_TO_INT(data);
  gdk_pixbuf_loader_set_size(loader, size, size);
}

uint32_t U16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
}
uint32_t U32(std::string_view d, size_t at) { return U16(d, at) | U16(d, at + 2) << 16; }

// Loads data with the toolkit's loader of that type (any type when empty), scaled to px.
Result<Ref<GdkPixbuf>> Decode(std::string_view data, const char* type, int px) {
  GError* err = nullptr;
  Ref<GdkPixbufLoader> loader(type ? gdk_pixbuf_loader_new_with_type(type, &err) : gdk_pixbuf_loader_new());
  if (!loader) return Error::New(TakeError(err));
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(ScaleTo), GINT_TO_POINTER(px));
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()), data.size(), &err);
  // The loader is closed in every case, so that it never complains of being dropped open.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &err : nullptr) && ok;
  if (!ok) return Error::New(TakeError(err));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return Error::New("no image");
  return Ref<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

// An image of a Windows icon file: the smallest that is at least px wide,
// else the largest. The toolkit's own reader of icon files takes bitmap
// images only, while the format also allows PNG images (used for the large
// sizes), so the chosen image is decoded alone: a PNG image as PNG, a bitmap
// as an icon file of that one image.
Result<Ref<GdkPixbuf>> DecodeIco(std::string_view d, int px) {
  uint32_t count = U16(d, 4);
  if (d.size() < 6 + 16 * static_cast<size_t>(count)) return Error::New("truncated icon directory");
  int best = -1;
  uint32_t bestSize = 0;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * static_cast<size_t>(i);
    uint32_t size = static_cast<uint8_t>(d[e]) ? static_cast<uint8_t>(d[e]) : 256;
    uint32_t len = U32(d, e + 8), off = U32(d, e + 12);
    if (off > d.size() || len > d.size() - off) continue;
    bool better =
        best < 0 ||
        (bestSize < static_cast<uint32_t>(px) ? size > bestSize : size >= static_cast<uint32_t>(px) && size < bestSize);
    if (better) {
      best = static_cast<int>(i);
      bestSize = size;
    }
  }
  if (best < 0) return Error::New("no usable image in the icon file");
  size_t e = 6 + 16 * static_cast<size_t>(best);
  std::string_view image = d.substr(U32(d, e + 12), U32(d, e + 8));
  if (image.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Decode(image, "png", px);
  std::string single(d.substr(0, 6));
  single[4] = 1;
  single[5] = 0;
  std::string entry(d.substr(e, 16));
  uint32_t offset = 6 + 16;
  for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  single += entry;
  single += image;
  return Decode(single, "ico", px);
}

bool IsIco(std::string_view d) { return d.size() >= 6 && U16(d, 0) == 0 && U16(d, 2) == 1 && U16(d, 4) > 0; }

Result<Ref<GdkPixbuf>> Load(std::string_view data, int size) {
  int px = SizeOrDefault(size);
  return IsIco(data) ? DecodeIco(data, px) : Decode(data, nullptr, px);
}

}  // namespace

Result<Ref<GdkPixbuf>> LoadIconFile(const std::string& path, int size) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &err)) {
    return Errorf("load icon %s: %s", path, TakeError(err));
  }
  std::string data(contents, length);
  g_free(contents);
  auto icon = Load(data, size);
  if (icon.err) return Errorf("load icon %s: %s", path, icon.err.Text());
  return icon;
}

Result<Ref<GdkPixbuf>> LoadIconBytes(std::string_view data, int size) {
  auto icon = Load(data, size);
  if (icon.err) return Errorf("load icon: %s", icon.err.Text());
  return icon;
}

}  // namespace kit::gtk
