// Icons in the Windows icon format (and any image format the toolkit reads),
// from files and from bytes.
#pragma once

#include <string>
#include <string_view>

#include "kit/base/result.hpp"
#include "kit/gtk/gtk.hpp"

namespace kit::gtk {

// The size, in pixels, of the system's normal icons.
inline constexpr int kDefaultIconSize = 32;

// The image of the file scaled to size by size (0: the default size); the
// file's best-fitting image is taken. The error names the file.
Result<Ref<GdkPixbuf>> LoadIconFile(const std::string& path, int size = 0);
// The same from bytes in memory.
Result<Ref<GdkPixbuf>> LoadIconBytes(std::string_view data, int size = 0);

}  // namespace kit::gtk
