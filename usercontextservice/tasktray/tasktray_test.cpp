/*
 * Drives TaskTray with a recording tray and replaceable actions, then checks the bytes of the
 * built-in icon. A click goes into the fake tray's channel, TaskTray's thread takes it and runs
 * the action, and the action reports to Boxes, where the test waits in Next. That wait also orders
 * access to the fixture's plain members: the test reads results or sets the next error only after
 * the previous action has shown its box. The icon test needs no tray and reads the icon directory
 * before decoding some of the images.
 */
#include "usercontextservice/tasktray/tasktray.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "kit/gtk/icon.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace usercontextservice::tasktray {
namespace {

using namespace std::chrono_literals;

// A tray that records what it is told; clicks are put in by the test.
class FakeTray : public Tray {
 public:
  // Items report to the tray under their ID, so one list shows the order of calls across all
  // items.
  struct FakeItem : MenuItem {
    FakeItem(FakeTray* t, int id) : tray(t), id(id) {}
    int ID() const override { return id; }
    void Disable() override { tray->Record(id, "disable"); }
    void Show() override { tray->Record(id, "show"); }
    void Hide() override { tray->Record(id, "hide"); }
    FakeTray* tray;
    int id;
  };

  // Run and Quit do nothing, because the tests call TaskTray directly and need no message loop.
  void Run(std::function<void()>, std::function<void()>) override {}
  void SetTooltip(const std::string& text) override { tooltip = text; }
  void SetIcon(std::string_view ico) override { icon = std::string(ico); }
  std::shared_ptr<MenuItem> AddMenuItem(const std::string& title, const std::string& tooltip) override {
    // IDs start at 10 so that they differ from positions: the version item at index 5 has ID 15.
    // Code that mistook an ID for an index would be caught.
    int id = static_cast<int>(items.size()) + 10;
    items.push_back({title, tooltip});
    Record(id, "add");
    return std::make_shared<FakeItem>(this, id);
  }
  kit::Chan<int>& Clicks() override { return clicks; }
  void Quit() override {}

  void Record(int id, const std::string& what) {
    std::lock_guard lock(mu);
    events.push_back(std::to_string(id) + " " + what);
  }
  // Clicks item n (0-based) of the menu.
  void Click(int n) { clicks.Send(n + 10); }

  std::string tooltip, icon;
  std::vector<std::pair<std::string, std::string>> items;
  std::mutex mu;
  std::vector<std::string> events;
  kit::Chan<int> clicks{16};
};

// Records message boxes; each returns at once, as if the user closed it.
struct Boxes {
  // Called on TaskTray's thread while the test may be waiting in Next, hence the lock and the
  // notification.
  void Show(const std::string& title, const std::string& text) {
    std::lock_guard lock(mu);
    shown.emplace_back(title, text);
    cv.notify_all();
  }
  // Hands out the boxes in the order shown, one per call. The condition looks at the list itself,
  // so a box that came before the call is not missed. After 10 seconds without one the expectation
  // fails and an empty pair is returned, so the test fails instead of hanging.
  std::pair<std::string, std::string> Next() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return shown.size() > taken; }));
    return shown.size() > taken ? shown[taken++] : std::pair<std::string, std::string>{};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> shown;
  size_t taken = 0;
};

printers::PrinterDef Printer(const std::string& name) {
  printers::PrinterDef p;
  p.Name = name;
  p.Connection.Type = "nimbraprint";
  return p;
}

class TaskTrayTest : public ::testing::Test {
 protected:
  // Fills every member of Actions, so none of the real defaults is reached. The lambdas read the
  // fixture through this, which lets a test change rollErr or stored between clicks and have the
  // next action see it.
  Actions MakeActions(bool dev) {
    Actions a;
    a.devMode = [dev] { return dev; };
    a.versionText = "69";
    a.rollLogs = [this] { return rollErr; };
    a.initialiseLogs = [this](int64_t threshold) { initialised.push_back(threshold); };
    a.emptyPrinters = [this] { return emptyErr; };
    // Hands over value and error together, so a test can set an error while printers are still
    // stored.
    a.printers = [this]() -> kit::Result<std::vector<printers::PrinterDef>> { return {stored, printersErr}; };
    a.clearTokens = [this] { cleared++; };
    a.appDir = [] { return std::string("/home/alice/.local/ZentrelNimbraPrintClient"); };
    a.openFolder = [this](const std::string& dir) {
      opened.push_back(dir);
      return std::pair<std::string, kit::Error>{"no opener here", openErr};
    };
    a.messageBox = [this](const std::string& t, const std::string& m) { boxes.Show(t, m); };
    // Returns, unlike the real exit, and shows a box so that the test can wait for it.
    a.exit = [this](int code) {
      exits.push_back(code);
      boxes.Show("exit", std::to_string(code));
    };
    return a;
  }

  // The fixture's members outlive the TaskTray made in a test body, whose destructor joins the
  // thread that uses them.
  FakeTray tray;
  Boxes boxes;
  kit::Error rollErr, emptyErr, printersErr, openErr;
  std::vector<printers::PrinterDef> stored;
  std::vector<int64_t> initialised;
  std::vector<std::string> opened;
  std::vector<int> exits;
  int cleared = 0;
};

TEST_F(TaskTrayTest, OutsideDevelopmentModeNoMenu) {
  // Made before Initialise so that it catches the start message.
  testing_logcapture::LogCapture logs;
  TaskTray t(tray, MakeActions(false));
  t.Initialise();
  EXPECT_EQ(tray.tooltip, "Zentrel Nimbra Print Client");
  EXPECT_EQ(tray.icon, std::string(BuiltInIcon()));
  EXPECT_TRUE(tray.items.empty());
  EXPECT_EQ(logs.Find("Starting tray app...")->Field("dev"), "false");
}

TEST_F(TaskTrayTest, DevelopmentMenuInOrder) {
  TaskTray t(tray, MakeActions(true));
  t.Initialise();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Empty log file", "Empty logs"},
      {"Empty list of cached printers", "Empty cached printers"},
      {"Remove saved auth tokens", "Remove saved authentication tokens"},
      {"View cached printers", "View cached printers"},
      {"View user app directory", "View user app directory"},
      {"version: 69", ""},
      {"Exit", ""},
  };
  EXPECT_EQ(tray.items, want);
  // Added (each shown at once), the version item disabled, all hidden, then all shown again.
  std::vector<std::string> events;
  // Positions 0 to 6 become IDs 10 to 16, so the first entry is "10 add".
  for (int i = 0; i < 7; ++i) events.push_back(std::to_string(10 + i) + " add");
  events.push_back("15 disable");
  for (int i = 0; i < 7; ++i) events.push_back(std::to_string(10 + i) + " hide");
  for (int i = 0; i < 7; ++i) events.push_back(std::to_string(10 + i) + " show");
  std::lock_guard lock(tray.mu);
  EXPECT_EQ(tray.events, events);
}

// Each step sets up the fixture, clicks, and waits for the box before it looks at anything else.
TEST_F(TaskTrayTest, MenuActions) {
  TaskTray t(tray, MakeActions(true));
  t.Initialise();
  using Box = std::pair<std::string, std::string>;

  tray.Click(0);
  EXPECT_EQ(boxes.Next(), (Box{"SUCCESS!", "Log file successfully reset"}));
  // Can be read here because initialiseLogs runs before the box is shown, and Next has already
  // returned that box.
  EXPECT_EQ(initialised, std::vector<int64_t>{10485760});
  rollErr = kit::Error::New("file in use");
  tray.Click(0);
  EXPECT_EQ(boxes.Next(), (Box{"FAILED", "Oops! Something went wrong. Error: file in use"}));
  EXPECT_EQ(initialised.size(), 1u);  // the loggers are left as they are

  tray.Click(1);
  EXPECT_EQ(boxes.Next(), (Box{"SUCCESS!", "Cached list of printers has been emptied"}));
  emptyErr = kit::Error::New("no such file");
  tray.Click(1);
  EXPECT_EQ(boxes.Next(), (Box{"FAILED!", "failed to empty cached list of printers. error: no such file"}));

  tray.Click(3);
  EXPECT_EQ(boxes.Next(), (Box{"SUCCESS!", "There are currently no cached printers"}));
  stored = {Printer("A"), Printer("B")};
  tray.Click(3);
  // Two of the three line breaks come from the message, the third from the start of the first
  // printer's entry.
  EXPECT_EQ(boxes.Next(),
            (Box{"SUCCESS!", "Here's the list of cached printers:\n\n\n- A (nimbraprint)\n- B (nimbraprint)"}));
  // Two printers are still stored, so this also shows that the error wins over the value.
  printersErr = kit::Error::New("unreadable");
  tray.Click(3);
  EXPECT_EQ(boxes.Next(), (Box{"FAILED!", "Failed to get list of installed printers. error: unreadable"}));

  // Set before the click because a successful opening shows no box, and Next would then run into
  // its time limit.
  openErr = kit::Error::New("exit status 1");
  tray.Click(4);
  EXPECT_EQ(
      boxes.Next(),
      (Box{"FAILED!", "There was a problem opening the app folder. error: exit status 1. output: no opener here"}));
  EXPECT_EQ(opened, std::vector<std::string>{"/home/alice/.local/ZentrelNimbraPrintClient"});

  // Tokens are removed without a box; the version item is not watched.
  tray.Click(2);
  // One thread takes the clicks in order, so the exit box proves that the two clicks before it are
  // done, and cleared can be read without a further wait.
  tray.Click(5);
  tray.Click(6);
  EXPECT_EQ(boxes.Next(), (Box{"exit", "0"}));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(BuiltInIconTest, NineImagesThatDecode) {
  std::string_view ico = BuiltInIcon();
  // A 6-byte header and nine 16-byte entries make 150 bytes. As an assertion it keeps the
  // directory reads below in range.
  ASSERT_GT(ico.size(), 6u + 9 * 16);
  // Reads a little-endian number: the bytes 09 00 give 9. The casts keep a byte above 127 from
  // turning negative where char is signed.
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(ico[at])) | static_cast<uint8_t>(ico[at + 1]) << 8;
  };
  EXPECT_EQ(u16(2), 1u);  // an icon
  ASSERT_EQ(u16(4), 9u);
  std::vector<int> sizes;
  for (int i = 0; i < 9; ++i) {
    int w = static_cast<uint8_t>(ico[6 + 16 * i]);
    // The width is a single byte, which cannot hold 256; the format writes 0 for it.
    sizes.push_back(w == 0 ? 256 : w);
    // Bits per pixel, at offset 6 of the entry: byte 12 for the first one.
    EXPECT_EQ(u16(6 + 16 * i + 6), 32u);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 96, 128, 192, 256}));
  // Each size is drawn, not left clear: the tile's green beside the printer, opaque.
  for (int size : {16, 48, 256}) {
    SCOPED_TRACE(size);
    auto image = kit::gtk::LoadIconBytes(ico, size);
    ASSERT_FALSE(image.err) << image.err.Text();
    ASSERT_EQ(gdk_pixbuf_get_width(image.value.get()), size);
    // Picks the pixel at half the height and a sixteenth of the width: row 24, column 3 for size
    // 48. Rows may be padded, so the step from row to row is the rowstride and not width times
    // channels.
    const guchar* px = gdk_pixbuf_get_pixels(image.value.get()) +
                       (size / 2) * gdk_pixbuf_get_rowstride(image.value.get()) +
                       (size / 16) * gdk_pixbuf_get_n_channels(image.value.get());
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{0x25, 0xaa, 0x27, 0xff}));
  }
}

}  // namespace
}  // namespace usercontextservice::tasktray
