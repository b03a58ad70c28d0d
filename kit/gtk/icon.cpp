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

}  // namespace

Result<Ref<GdkPixbuf>> LoadIconFile(const std::string& path, int size) {
  int px = SizeOrDefault(size);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path.c_str(), px, px, FALSE, &err);
  if (!pixbuf) return Errorf("load icon %s: %s", path, TakeError(err));
  return Ref<GdkPixbuf>(pixbuf);
}

Result<Ref<GdkPixbuf>> LoadIconBytes(std::string_view data, int size) {
  int px = SizeOrDefault(size);
  Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(ScaleTo), GINT_TO_POINTER(px));
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()), data.size(), &err);
  // The loader is closed in every case, so that it never complains of being dropped open.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &err : nullptr) && ok;
  if (!ok) return Errorf("load icon: %s", TakeError(err));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return Error::New("load icon: no image");
  return Ref<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace kit::gtk
