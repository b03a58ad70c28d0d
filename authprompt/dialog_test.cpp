/*
 * Checks Dialog against a mocked toolkit and window, so no display is needed and an exit is only
 * recorded. The fixture registers the flags on a set of its own; a test calls Parse first, then
 * sets expectations, then runs a Dialog from Make. ExpectWindow hands the mock window over through
 * CreateMainWindow and keeps a plain pointer for further expectations. Log lines are read back
 * through LogCapture, since most failures in initWindow show nowhere else.
 */
#include "authprompt/dialog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "testing/logcapture/logcapture.hpp"

namespace authprompt {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SaveArg;

// Icon needs no behaviour here: the tests care only about which object reaches SetIcon.
struct FakeIcon : Icon {};

// Run returns at once unless told otherwise, so initWindow goes straight through its message loop
// to the WM_CLOSE step.
class MockWindow : public MainWindow {
 public:
  MOCK_METHOD(WindowHandle, Handle, (), (override));
  MOCK_METHOD(kit::Error, SetIcon, (const Icon&), (override));
  MOCK_METHOD(kit::Error, SetWidth, (int), (override));
  MOCK_METHOD(kit::Error, SetHeight, (int), (override));
  MOCK_METHOD(void, Run, (), (override));
};

// Tests wrap this in NiceMock, so calls without an expectation pass quietly and return default
// values: an empty error, zero or false.
class MockToolkit : public Toolkit {
 public:
  MOCK_METHOD(kit::Result<std::unique_ptr<MainWindow>>, CreateMainWindow, (const MainWindowSpec&), (override));
  MOCK_METHOD(int, DefaultIconSize, (), (override));
  MOCK_METHOD(kit::Result<std::shared_ptr<Icon>>, LoadIcon, (const std::string&, int), (override));
  MOCK_METHOD(int32_t, GetWindowLongW, (WindowHandle, int), (override));
  MOCK_METHOD(int32_t, SetWindowLongW, (WindowHandle, int, int32_t), (override));
  MOCK_METHOD(bool, SetWindowPos, (WindowHandle, intptr_t, int, int, int, int, uint32_t), (override));
  MOCK_METHOD(intptr_t, SendMessageW, (WindowHandle, uint32_t, uintptr_t, intptr_t), (override));
};

// An arbitrary non-zero value, so that a call made with a zero handle would not match.
constexpr WindowHandle kHandle = 0x2a00007;
constexpr uint32_t kNormalStyle = 0x00CF0000;  // caption, system menu, sizing border, both boxes

// Holds what a Dialog borrows: its flag pointers come from set_ and its exit function writes to
// exits_, so a Dialog must not outlive the fixture.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_ = RegisterFlags(set_);
    // Gives the 32 that the LoadIcon expectations look for. As an ON_CALL default it stays in
    // force when expectations are cleared between cases.
    ON_CALL(*toolkit_, DefaultIconSize()).WillByDefault(Return(32));
  }
  // A kit::Error is true when it holds a failure, so ASSERT_FALSE demands that parsing succeeded.
  void Parse(std::vector<std::string> args) { ASSERT_FALSE(set_.Parse(args)); }
  // The exit function records the code and returns, unlike the program's, so a test can see
  // whether initWindow stops by itself. The fixed executable path makes the default icon
  // /opt/nimbra/desktop.ico.
  Dialog Make() {
    return Dialog(
        toolkit_, flags_, [this](int code) { exits_.push_back(code); },
        []() -> kit::Result<std::string> { return std::string("/opt/nimbra/authprompt"); });
  }
  // A window whose calls succeed; returns it for further expectations.
  MockWindow* ExpectWindow(MainWindowSpec* spec) {
    auto window = std::make_unique<::testing::NiceMock<MockWindow>>();
    // Taken before ownership moves into the lambda and on to the Dialog. The pointer is good only
    // while that Dialog lives, and the window's expectations are checked when it is destroyed.
    MockWindow* w = window.get();
    ON_CALL(*w, Handle()).WillByDefault(Return(kHandle));
    // The lambda is mutable because it moves the window out, which can happen only once; WillOnce
    // fits that. The spec is copied so the test can look at it after the call.
    EXPECT_CALL(*toolkit_, CreateMainWindow(_))
        .WillOnce([spec, window = std::move(window)](const MainWindowSpec& s) mutable {
          *spec = s;
          return kit::Result<std::unique_ptr<MainWindow>>(std::unique_ptr<MainWindow>(std::move(window)));
        });
    return w;
  }

  kit::flag::FlagSet set_{"authprompt"};
  Flags flags_;
  std::shared_ptr<::testing::NiceMock<MockToolkit>> toolkit_ = std::make_shared<::testing::NiceMock<MockToolkit>>();
  std::vector<int> exits_;
};

// Covers the defaults, then both ways of giving a value, "-h 520" and "-w=480", and a bool flag
// that needs none. The second flag set keeps these values apart from the fixture's.
TEST_F(DialogTest, FlagsAndTheirDefaults) {
  Parse({});
  EXPECT_EQ(*flags_.url, "");
  EXPECT_EQ(*flags_.h, 480);
  EXPECT_EQ(*flags_.w, 440);
  EXPECT_EQ(*flags_.title, "Sign In");
  EXPECT_FALSE(*flags_.resizable);
  EXPECT_FALSE(*flags_.logTimestamps);

  kit::flag::FlagSet other("authprompt");
  Flags f = RegisterFlags(other);
  // -h is the height, so it needs a value rather than asking for help.
  EXPECT_THAT(other.Parse({"-h"}).Text(), HasSubstr("flag needs an argument: -h"));
  EXPECT_FALSE(other.Parse({"-url", "http://127.0.0.1:9166/app", "-h", "520", "-w=480", "-resizable"}));
  EXPECT_EQ(*f.h, 520);
  EXPECT_EQ(*f.w, 480);
  EXPECT_TRUE(*f.resizable);
}

// Follows a complete run with a fixed-size window and pins the order of the calls.
TEST_F(DialogTest, WindowAsTheLauncherStartsIt) {
  Parse({"-url", "http://127.0.0.1:9166/app", "-h", "520", "-w", "480", "-title", "Sign In"});
  MainWindowSpec spec;
  MockWindow* w = ExpectWindow(&spec);
  std::shared_ptr<Icon> icon = std::make_shared<FakeIcon>();
  {
    // Calls must come in the order listed. The icon and style are set before the window is shown,
    // the size after, and WM_CLOSE follows only when Run has returned.
    InSequence seq;
    EXPECT_CALL(*toolkit_, LoadIcon("/opt/nimbra/desktop.ico", 32)).WillOnce(Return(icon));
    // Ref compares addresses, so this passes only for the very icon that LoadIcon returned.
    EXPECT_CALL(*w, SetIcon(::testing::Ref(*icon))).WillOnce(Return(kit::Error{}));
    EXPECT_CALL(*toolkit_, GetWindowLongW(kHandle, GWL_STYLE)).WillOnce(Return(static_cast<int32_t>(kNormalStyle)));
    // 0x00CF0000 without WS_THICKFRAME (0x00040000) and WS_MAXIMIZEBOX (0x00010000) leaves
    // 0x00CA0000.
    EXPECT_CALL(*toolkit_, SetWindowLongW(kHandle, GWL_STYLE, 0x00CA0000)).WillOnce(Return(0));
    // 0x43 is SWP_NOSIZE (1), SWP_NOMOVE (2) and SWP_SHOWWINDOW (0x40) together.
    EXPECT_CALL(*toolkit_, SetWindowPos(kHandle, HWND_TOPMOST, 0, 0, 0, 0, 0x43u)).WillOnce(Return(true));
    EXPECT_CALL(*w, SetWidth(480)).WillOnce(Return(kit::Error{}));
    EXPECT_CALL(*w, SetHeight(520)).WillOnce(Return(kit::Error{}));
    EXPECT_CALL(*w, Run());
    EXPECT_CALL(*toolkit_, SendMessageW(kHandle, WM_CLOSE, 0u, 0)).WillOnce(Return(0));
  }
  testing_logcapture::LogCapture logs;
  Dialog d = Make();
  d.initWindow();
  // A window that closes normally ends without the exit function; initWindow just returns.
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(spec.title, "Sign In");
  EXPECT_EQ(spec.minWidth, 480);
  EXPECT_EQ(spec.minHeight, 520);
  EXPECT_EQ(spec.url, "http://127.0.0.1:9166/app");

  auto init = logs.Find("initWindow");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Field("width"), "480");
  EXPECT_EQ(init->Field("height"), "520");
  EXPECT_EQ(init->Field("resizable"), "false");
  EXPECT_EQ(logs.Find("hWnd")->Field("window"), std::to_string(kHandle));
  EXPECT_EQ(logs.Find("SetWindowPos")->Field("b"), "true");
  EXPECT_TRUE(logs.Find("Setting window param..."));

  // The browser control's handlers only log.
  spec.handlers.navigating("http://127.0.0.1:9166/app");
  spec.handlers.navigated("http://127.0.0.1:9166/app/");
  spec.handlers.navigationError("http://127.0.0.1:9166/missing", 404);
  spec.handlers.processFailed("http://127.0.0.1:9166/app", "crashed");
  spec.handlers.windowClosing();
  spec.handlers.quitting();
  EXPECT_EQ(logs.Find("Navigating to URL")->Field("URL"), "http://127.0.0.1:9166/app");
  EXPECT_EQ(logs.Find("Navigated to URL")->Field("URL"), "http://127.0.0.1:9166/app/");
  auto navErr = logs.Find("Navigation error");
  EXPECT_EQ(navErr->level, kit::log::ErrorLevel);
  EXPECT_EQ(navErr->Field("status"), "404");
  auto failed = logs.Find("Browser process failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, kit::log::ErrorLevel);
  EXPECT_EQ(failed->Field("reason"), "crashed");
  EXPECT_EQ(failed->Field("URL"), "http://127.0.0.1:9166/app");
  EXPECT_EQ(logs.Find("Window closing...")->level, kit::log::InfoLevel);
  EXPECT_TRUE(logs.Find("Quitting..."));
}

// With -resizable the window's style is neither read nor written, and an icon path from the flag
// is passed on as it stands. The size flags are left out, so the defaults 440 and 480 arrive as
// both minimum and actual size.
TEST_F(DialogTest, ResizableKeepsTheStyle) {
  Parse({"-resizable", "-icon", "/tmp/own.ico"});
  MainWindowSpec spec;
  MockWindow* w = ExpectWindow(&spec);
  EXPECT_CALL(*toolkit_, LoadIcon("/tmp/own.ico", 32))
      .WillOnce(Return(std::shared_ptr<Icon>(std::make_shared<FakeIcon>())));
  EXPECT_CALL(*toolkit_, GetWindowLongW(_, _)).Times(0);
  EXPECT_CALL(*toolkit_, SetWindowLongW(_, _, _)).Times(0);
  EXPECT_CALL(*w, SetWidth(440)).WillOnce(Return(kit::Error{}));
  EXPECT_CALL(*w, SetHeight(480)).WillOnce(Return(kit::Error{}));
  EXPECT_CALL(*w, Run());
  Make().initWindow();
  EXPECT_EQ(spec.minWidth, 440);
  EXPECT_EQ(spec.minHeight, 480);
}

// Each case makes one step fail with "boom" and expects the wrapped text in the log, such as
// "failed to load icon: boom".
TEST_F(DialogTest, FailuresOnTheWay) {
  Parse({});
  struct Case {
    const char* name;
    kit::Error loadErr, setIconErr, widthErr;
    const char* wantLine;
    const char* wantErr;
  };
  kit::Error cause = kit::Error::New("boom");
  const Case cases[] = {
      {"icon file unusable", cause, {}, {}, "Failed setting up window icon", "failed to load icon: boom"},
      {"icon refused", {}, cause, {}, "Failed setting up window icon", "failed to set main window icon: boom"},
      {"width refused", {}, {}, cause, "Failed to set window dimensions", "failed to set window width: boom"},
  };
  // The toolkit mock is shared by the cases, so its expectations are verified and cleared at the
  // end of each round; otherwise those of one case would still be in place for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindowSpec spec;
    MockWindow* w = ExpectWindow(&spec);
    if (c.loadErr) {
      EXPECT_CALL(*toolkit_, LoadIcon(_, _)).WillOnce(Return(c.loadErr));
    } else {
      EXPECT_CALL(*toolkit_, LoadIcon(_, _)).WillOnce(Return(std::shared_ptr<Icon>(std::make_shared<FakeIcon>())));
      EXPECT_CALL(*w, SetIcon(_)).WillOnce(Return(c.setIconErr));
    }
    EXPECT_CALL(*w, SetWidth(_)).WillOnce(Return(c.widthErr));
    // setWindowDimensions returns at a refused width, so the height must not be attempted in that
    // case.
    EXPECT_CALL(*w, SetHeight(_)).Times(c.widthErr ? 0 : 1);
    // Every failure is logged and the window runs all the same.
    EXPECT_CALL(*w, Run());
    testing_logcapture::LogCapture logs;
    Make().initWindow();
    auto line = logs.Find(c.wantLine);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->error, c.wantErr);
    EXPECT_TRUE(exits_.empty());
    ::testing::Mock::VerifyAndClearExpectations(toolkit_.get());
  }
}

// Since the recorder returns, this also shows that initWindow stops after a failed creation: no
// SetWindowPos follows, and the code is recorded once.
TEST_F(DialogTest, WindowThatCannotBeMadeEndsWithCode1) {
  Parse({});
  EXPECT_CALL(*toolkit_, CreateMainWindow(_)).WillOnce(Return(kit::Error::New("cannot open display")));
  EXPECT_CALL(*toolkit_, SetWindowPos(_, _, _, _, _, _, _)).Times(0);
  testing_logcapture::LogCapture logs;
  Make().initWindow();
  EXPECT_EQ(exits_, std::vector<int>{1});
  auto line = logs.Find("Failed to create new mainWindow");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->error, "cannot open display");
}

// The default icon sits in the executable's folder. When that path cannot be found, the bare file
// name is returned and the error goes to standard output rather than to the log.
TEST_F(DialogTest, IconPath) {
  Parse({});
  EXPECT_EQ(Make().resolveIconPath(), "/opt/nimbra/desktop.ico");
  Dialog noExe(
      toolkit_, flags_, [](int) {}, []() -> kit::Result<std::string> { return kit::Error::New("x"); });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(noExe.resolveIconPath(), "desktop.ico");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "error: x");
}

// A signal is no answer of the person's: its code is not the closed window's.
TEST(SignalTest, FirstSignalEndsWithTheSignalsCode) {
  kit::Chan<int> signals(1);
  // The channel has room for one value, so the signal can be queued beforehand and Recv returns at
  // once without a second thread.
  ASSERT_TRUE(signals.TrySend(SIGTERM));
  std::vector<int> exits;
  testing_logcapture::LogCapture logs;
  exitGracefullyOnInterrupt(signals, [&](int code) { exits.push_back(code); });
  EXPECT_EQ(exits, std::vector<int>{ExitSignal});
  EXPECT_NE(ExitSignal, ExitWindowClosed);
  EXPECT_EQ(logs.Find("Signal received")->Field("signal"), "terminated");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
}

}  // namespace
}  // namespace authprompt
