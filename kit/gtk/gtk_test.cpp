/*
 * Tests work handed to the loop thread and the loading of icons. One LoopThread serves the whole
 * suite, and toolkit calls go through Invoke, so they run on that thread while the test waits and
 * results come back in captured locals. The icons are made by the toolkit, except for one file put
 * together byte by byte to mix a bitmap with a PNG.
 */
#include "kit/gtk/gtk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/gtk/icon.hpp"
#include "testing/desktop/desktop.hpp"

namespace kit::gtk {
namespace {

class GtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(::testing::desktop::Start().err) << ::testing::desktop::Start().err.Text();
    loop_ = new LoopThread();
  }
  static void TearDownTestSuite() {
    // The destructor ends the loop and joins its thread.
    delete loop_;
    loop_ = nullptr;
  }
  // Without a display no loop runs and Invoke would wait for ever, so a failed start must stop
  // each test before its body.
  void SetUp() override { ASSERT_FALSE(loop_->InitError()) << loop_->InitError().Text(); }
  static LoopThread* loop_;
};
LoopThread* GtkTest::loop_ = nullptr;

TEST_F(GtkTest, InvokeRunsOnTheLoopThreadAndWaits) {
  EXPECT_FALSE(OnLoopThread());
  std::thread::id ran;
  bool nestedInline = false;
  Invoke([&] {
    ran = std::this_thread::get_id();
    // A call from the loop thread itself runs at once instead of queueing behind itself.
    Invoke([&] { nestedInline = true; });
  });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_TRUE(nestedInline);

  // Atomic because the loop thread counts while this one reads. The posts hold it by reference, so
  // they must finish before the test returns.
  std::atomic<int> posted{0};
  for (int i = 0; i < 5; ++i) Post([&] { posted++; });
  Invoke([] {});  // queued after the posts, so they have all run
  EXPECT_EQ(posted.load(), 5);
}

TEST_F(GtkTest, LoadsIconsAtTheAskedSize) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("kit-gtk-icon-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ico = (dir / "a.ico").string();
  std::string png = (dir / "a.png").string();
  Invoke([&] {
    // 48 pixels is larger than each size asked for below, so a matching width shows that scaling
    // took place.
    GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(big, 0x2080c0ff);
    ASSERT_TRUE(gdk_pixbuf_save(big, ico.c_str(), "ico", nullptr, nullptr));
    ASSERT_TRUE(gdk_pixbuf_save(big, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(big);
  });
  std::ifstream in(png, std::ios::binary);
  std::string pngBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  struct Case {
    const char* name;
    // A function rather than a result, so that the load happens inside Invoke, on the loop thread.
    std::function<Result<Ref<GdkPixbuf>>()> load;
    int want;
  };
  const Case cases[] = {
      {"ico file at the default size", [&] { return LoadIconFile(ico); }, kDefaultIconSize},
      {"ico file at 16", [&] { return LoadIconFile(ico, 16); }, 16},
      {"png bytes at 24", [&] { return LoadIconBytes(pngBytes, 24); }, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invoke([&] {
      auto icon = c.load();
      // A failed assertion leaves only this lambda; the remaining cases still run.
      ASSERT_FALSE(icon.err) << icon.err.Text();
      EXPECT_EQ(gdk_pixbuf_get_width(icon.value.get()), c.want);
      EXPECT_EQ(gdk_pixbuf_get_height(icon.value.get()), c.want);
    });
  }

  Invoke([&] {
    auto missing = LoadIconFile((dir / "missing.ico").string());
    ASSERT_TRUE(missing.err);
    EXPECT_NE(missing.err.Text().find("missing.ico"), std::string::npos) << missing.err.Text();
    // These bytes lack the header of an icon file, so they go to the loader that detects the type,
    // which finds none.
    EXPECT_TRUE(LoadIconBytes("not an image").err);
  });
  std::filesystem::remove_all(dir);
}

// The bytes of an image in a format the toolkit writes.
std::string Saved(int size, guint32 rgba, const char* type) {
  std::string out;
  Invoke([&] {
    GdkPixbuf* img = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(img, rgba);
    gchar* buf = nullptr;
    gsize len = 0;
    // On failure only the lambda returns, and the caller gets an empty string.
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(img, &buf, &len, type, nullptr, nullptr));
    out.assign(buf, len);
    g_free(buf);
    g_object_unref(img);
  });
  return out;
}

// Appends the low bytes of v, lowest first, as icon files store numbers: 38 in four bytes is 26 00
// 00 00 in hex.
void Put(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The middle pixel as 0xRRGGBBAA.
uint32_t Middle(const Ref<GdkPixbuf>& p) {
  // Takes a square image with an alpha channel: c serves as row and column, and four channels are
  // read.
  int c = gdk_pixbuf_get_width(p.get()) / 2;
  const guchar* px =
      gdk_pixbuf_get_pixels(p.get()) + c * gdk_pixbuf_get_rowstride(p.get()) + c * gdk_pixbuf_get_n_channels(p.get());
  // The first byte is widened before the shift, since 255 << 24 does not fit a signed int.
  return static_cast<uint32_t>(px[0]) << 24 | px[1] << 16 | px[2] << 8 | px[3];
}

// An icon file of a 16-pixel bitmap (red) and a 256-pixel PNG (blue), as
// installers ship them: the image nearest the asked size above it is taken.
TEST_F(GtkTest, IconFilesWithPngImages) {
  std::string bitmapIco = Saved(16, 0xff0000ff, "ico");  // one bitmap image
  // Drops the 6-byte header and the single 16-byte directory entry, leaving the bare image data.
  std::string bitmap = bitmapIco.substr(6 + 16);
  std::string png = Saved(256, 0x0000ffff, "png");
  std::string ico;
  Put(ico, 0, 2);
  Put(ico, 1, 2);
  Put(ico, 2, 2);
  // Image data starts after the header and two entries, at byte 38; the second image follows the
  // first directly.
  uint32_t offset = 6 + 2 * 16;
  // A size is one byte in the directory, so 256 is written as 0.
  for (const auto& [size, data] : {std::pair<int, std::string&>{16, bitmap}, {0, png}}) {
    Put(ico, static_cast<uint32_t>(size), 1);
    Put(ico, static_cast<uint32_t>(size), 1);
    Put(ico, 0, 2);
    Put(ico, 1, 2);
    Put(ico, 32, 2);
    Put(ico, static_cast<uint32_t>(data.size()), 4);
    Put(ico, offset, 4);
    offset += static_cast<uint32_t>(data.size());
  }
  ico += bitmap + png;

  struct Case {
    int size;
    uint32_t pixel;
  };
  // At 16 the bitmap fits exactly. At 32 it is too small and the PNG is scaled down; at 300
  // neither is large enough, so the larger one is scaled up.
  for (const Case& c : {Case{16, 0xff0000ff}, Case{32, 0x0000ffff}, Case{300, 0x0000ffff}}) {
    SCOPED_TRACE(c.size);
    Invoke([&] {
      auto icon = LoadIconBytes(ico, c.size);
      ASSERT_FALSE(icon.err) << icon.err.Text();
      EXPECT_EQ(gdk_pixbuf_get_width(icon.value.get()), c.size);
      EXPECT_EQ(Middle(icon.value), c.pixel);
    });
  }
  // The header still promises two images, which need 38 bytes of directory, but only 20 are there.
  std::string truncated = ico.substr(0, 20);
  Invoke([&] { EXPECT_TRUE(LoadIconBytes(truncated).err); });
}

}  // namespace
}  // namespace kit::gtk
