#include "usercontextservice/tasktray/standin/indicator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "testing/desktop/desktop.hpp"
#include "testing/desktop/statusnotifier.hpp"
#include "usercontextservice/tasktray/tasktray.hpp"

namespace usercontextservice::tasktray::standin {
namespace {

using namespace std::chrono_literals;
namespace desktop = ::testing::desktop;

// Waits until read() gives want (the indicator publishes its changes on its own time).
template <class F>
std::string WaitFor(F read, const std::string& want) {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    auto r = read();
    got = r.err ? r.err.Text() : r.value;
    if (got == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

// The indicator as a tray host on the bus sees it. The toolkit's loop runs
// once per process, so the whole life of one indicator is one test.
TEST(IndicatorTest, ThroughATrayHostOnTheSessionBus) {
  ASSERT_FALSE(desktop::Start().err) << desktop::Start().err.Text();
  desktop::StatusNotifierWatcher watcher;
  ASSERT_FALSE(watcher.Error()) << watcher.Error().Text();

  Indicator tray;
  std::promise<void> ready;
  std::atomic<int> exits{0};
  std::jthread loop([&] { tray.Run([&] { ready.set_value(); }, [&] { exits++; }); });
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);

  tray.SetTooltip("Zentrel Nimbra Print Client");
  tray.SetIcon(BuiltInIcon());
  auto first = tray.AddMenuItem("Empty log file", "Empty logs");
  auto version = tray.AddMenuItem("version: 69", "");
  version->Disable();
  auto hidden = tray.AddMenuItem("Exit", "");
  hidden->Hide();

  auto item = watcher.WaitForItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(WaitFor([&] { return desktop::ItemText(*item, "Title"); }, "Zentrel Nimbra Print Client"),
            "Zentrel Nimbra Print Client");
  std::string icon = tray.IconPath();
  ASSERT_FALSE(icon.empty());
  EXPECT_TRUE(std::filesystem::exists(icon));
  EXPECT_EQ(WaitFor([&] { return desktop::ItemText(*item, "IconName"); }, icon), icon);

  std::vector<desktop::MenuEntry> menu;
  for (int i = 0; i < 500; ++i) {
    auto got = desktop::ItemMenu(*item);
    ASSERT_FALSE(got.err) << got.err.Text();
    menu = got.value;
    if (menu.size() == 3 && !menu[1].enabled && !menu[2].visible) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Empty log file");
  EXPECT_EQ(menu[1].label, "version: 69");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_TRUE(menu[1].visible);
  EXPECT_FALSE(menu[2].visible);

  // A click in the host reaches the tray's click queue as the item's ID.
  ASSERT_FALSE(desktop::ClickMenuEntry(*item, menu[0].id));
  EXPECT_EQ(tray.Clicks().RecvFor(10s), first->ID());

  // Quit runs the exit callback once and ends the loop; a second Quit does nothing.
  tray.Quit();
  tray.Quit();
  loop.join();
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
}  // namespace usercontextservice::tasktray::standin
