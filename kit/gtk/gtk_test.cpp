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
    delete loop_;
    loop_ = nullptr;
  }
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

  std::atomic<int> posted{0};
  for (int i = 0; i < 5; ++i) Post([&] { posted++; });
  Invoke([] {});  // queued after the posts, so they have all run
  EXPECT_EQ(posted.load(), 5);
}

TEST_F(GtkTest, LoadsIconsAtTheAskedSize) {
  auto dir = std::filesystem::temp_directory_path() / ("kit-gtk-icon-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ico = (dir / "a.ico").string();
  std::string png = (dir / "a.png").string();
  Invoke([&] {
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
      ASSERT_FALSE(icon.err) << icon.err.Text();
      EXPECT_EQ(gdk_pixbuf_get_width(icon.value.get()), c.want);
      EXPECT_EQ(gdk_pixbuf_get_height(icon.value.get()), c.want);
    });
  }

  Invoke([&] {
    auto missing = LoadIconFile((dir / "missing.ico").string());
    ASSERT_TRUE(missing.err);
    EXPECT_NE(missing.err.Text().find("missing.ico"), std::string::npos) << missing.err.Text();
    EXPECT_TRUE(LoadIconBytes("not an image").err);
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kit::gtk
