/*
 * Tests Notifier against a mocked toolkit, so no desktop is needed. The fixture hands out a strict
 * toolkit and a strict icon, on which a call that no test announced is a failure; that is how the
 * tests prove that nothing more happens after an error. InstallDir supplies a real folder, because
 * the notifier checks the icon file on disk before it turns to the toolkit. Between them the tests
 * cover the order of the balloon steps, errors at several of these steps, the choice by kind and
 * the empty icon path.
 */
#include "usercontextservice/notify/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/logcapture/logcapture.hpp"

namespace usercontextservice::notify {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

// Carries no data: the tests tell images apart by their address alone.
struct FakeIcon : Icon {};
struct FakeWindow : Window {};

class MockNotifyIcon : public NotifyIcon {
 public:
  MOCK_METHOD(kit::Error, SetIcon, (const Icon&), (override));
  MOCK_METHOD(kit::Error, SetToolTip, (const std::string&), (override));
  MOCK_METHOD(kit::Error, SetVisible, (bool), (override));
  MOCK_METHOD(kit::Error, ShowBalloon, (const std::string&, const std::string&, uint32_t, const Icon*), (override));
  MOCK_METHOD(kit::Error, Remove, (), (override));
};

class MockToolkit : public Toolkit {
 public:
  MOCK_METHOD(kit::Error, MessageBox, (const std::string&, const std::string&, Buttons), (override));
  MOCK_METHOD(int, DefaultIconSize, (), (override));
  MOCK_METHOD(kit::Result<std::shared_ptr<Icon>>, LoadIcon, (const std::string&, int), (override));
  MOCK_METHOD(kit::Result<std::shared_ptr<Icon>>, StockInfoIcon, (int), (override));
  MOCK_METHOD(kit::Result<std::shared_ptr<Window>>, NewHiddenWindow, (), (override));
  MOCK_METHOD(kit::Result<std::shared_ptr<NotifyIcon>>, NewNotifyIcon, (const std::shared_ptr<Window>&), (override));
};

// An install folder with our "executable" and, when asked, desktop.ico beside it.
class InstallDir {
 public:
  explicit InstallDir(bool withIcon) {
    // The process id keeps test programs that run side by side apart, and the counter separates
    // the folders made within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("notify-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    if (withIcon) std::ofstream(dir_ / IconFileName) << "icon";
  }
  ~InstallDir() { std::filesystem::remove_all(dir_); }
  // This file is never created; the notifier only takes the folder from its path.
  std::string Exe() const { return (dir_ / "nimbra-print-user-context-service").string(); }
  std::string Icon() const { return (dir_ / IconFileName).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

class NotifierTest : public ::testing::Test {
 protected:
  // Gives a return value but does not announce the call. On a strict mock a test that gets as far
  // as asking for the size still needs its own EXPECT_CALL.
  void SetUp() override { ON_CALL(*toolkit_, DefaultIconSize()).WillByDefault(Return(32)); }
  Notifier Make(const std::string& exe) {
    // The path is captured by value, so the notifier can outlive the argument.
    return Notifier(toolkit_, [exe]() -> kit::Result<std::string> { return exe; });
  }
  std::shared_ptr<StrictMock<MockToolkit>> toolkit_ = std::make_shared<StrictMock<MockToolkit>>();
  std::shared_ptr<StrictMock<MockNotifyIcon>> icon_ = std::make_shared<StrictMock<MockNotifyIcon>>();
  // Two separate images, so that a test can see which one went to the icon and which one to the
  // balloon.
  std::shared_ptr<Icon> image_ = std::make_shared<FakeIcon>();
  std::shared_ptr<Icon> balloonImage_ = std::make_shared<FakeIcon>();
  std::shared_ptr<Window> window_ = std::make_shared<FakeWindow>();
};

TEST_F(NotifierTest, BalloonFollowsTheIconSteps) {
  struct Case {
    const char* name;
    kit::Error balloonErr;
  };
  // The steps are the same in both cases; only the answer to ShowBalloon differs, and it must come
  // back from the notifier unchanged.
  const Case cases[] = {{"handed over", {}}, {"shell refuses", kit::Error::New("shell said no")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir dir(true);
    // Stands outside the sequence because the size is asked for before each load. It is set anew
    // in each round, since the end of a round clears the expectations.
    EXPECT_CALL(*toolkit_, DefaultIconSize()).WillRepeatedly(Return(32));
    {
      // The order matters for the two LoadIcon calls with equal arguments: the sequence makes the
      // first return image_ and the second balloonImage_.
      InSequence seq;
      EXPECT_CALL(*toolkit_, LoadIcon(dir.Icon(), 32)).WillOnce(Return(image_));
      EXPECT_CALL(*toolkit_, NewHiddenWindow()).WillOnce(Return(window_));
      EXPECT_CALL(*toolkit_, NewNotifyIcon(window_)).WillOnce(Return(std::shared_ptr<NotifyIcon>(icon_)));
      // Ref compares addresses, so an equal copy of the image would not pass.
      EXPECT_CALL(*icon_, SetIcon(::testing::Ref(*image_))).WillOnce(Return(kit::Error{}));
      EXPECT_CALL(*icon_, SetToolTip("Click for info")).WillOnce(Return(kit::Error{}));
      EXPECT_CALL(*icon_, SetVisible(true)).WillOnce(Return(kit::Error{}));
      EXPECT_CALL(*toolkit_, LoadIcon(dir.Icon(), 32)).WillOnce(Return(balloonImage_));
      EXPECT_CALL(*icon_, ShowBalloon("Printer installed", "Office [PaperCut]", NIIF_USER, balloonImage_.get()))
          .WillOnce(Return(c.balloonErr));
      // The icon goes in every case, also when the shell refused the balloon.
      EXPECT_CALL(*icon_, Remove()).WillOnce(Return(kit::Error{}));
    }
    testing_logcapture::LogCapture logs;
    kit::Error err = Make(dir.Exe()).ShowSystemDefaultNotification("Printer installed", "Office [PaperCut]");
    EXPECT_EQ(err, c.balloonErr);
    auto line = logs.Find("Showing system notification...");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Field("exe"), dir.Exe());
    EXPECT_EQ(line->Field("title"), "Printer installed");
    ::testing::Mock::VerifyAndClearExpectations(toolkit_.get());
    ::testing::Mock::VerifyAndClearExpectations(icon_.get());
  }
}

// No toolkit call is expected here, not even for the icon size, so the strict mock proves that the
// missing file stops the work before a window or an icon is made.
TEST_F(NotifierTest, MissingIconShowsNothing) {
  InstallDir dir(false);
  kit::Error err = Make(dir.Exe()).ShowSystemDefaultNotification("t", "m");
  ASSERT_TRUE(err);
  // The text names the full path that was tried, followed by the reason the system gave.
  EXPECT_THAT(err.Text(), HasSubstr("icon file " + dir.Icon() + " does not exist or is not accessible: "));
  EXPECT_THAT(err.Text(), HasSubstr("no such file or directory"));
}

TEST_F(NotifierTest, ExecutablePathFailureIsReturnedUnwrapped) {
  kit::Error cause = kit::Error::New("no exe");
  Notifier n(toolkit_, [cause]() -> kit::Result<std::string> { return cause; });
  testing_logcapture::LogCapture logs;
  // Compared with the original error itself, so added context would fail the test; the context
  // goes to the log line instead.
  EXPECT_EQ(n.ShowSystemDefaultNotification("t", "m"), cause);
  auto line = logs.Find("Notify: failed to get executable path.");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::ErrorLevel);
  EXPECT_EQ(line->error, "no exe");
}

TEST_F(NotifierTest, FailingIconStepsAreReturned) {
  InstallDir dir(true);
  kit::Error loadErr = kit::Error::New("bad icon");
  EXPECT_CALL(*toolkit_, DefaultIconSize()).WillRepeatedly(Return(32));
  // The load fails, and the strict mock would report a window created after that.
  EXPECT_CALL(*toolkit_, LoadIcon(_, _)).WillOnce(Return(loadErr));
  EXPECT_EQ(Make(dir.Exe()).ShowSystemDefaultNotification("t", "m"), loadErr);

  kit::Error windowErr = kit::Error::New("no window");
  // The newer expectation is matched first, so this second run gets past loading and fails at the
  // window. No notification icon exists by then, so no Remove is expected.
  EXPECT_CALL(*toolkit_, LoadIcon(_, _)).WillOnce(Return(image_));
  EXPECT_CALL(*toolkit_, NewHiddenWindow()).WillOnce(Return(windowErr));
  EXPECT_EQ(Make(dir.Exe()).ShowSystemDefaultNotification("t", "m"), windowErr);
}

TEST_F(NotifierTest, KindsOfMessage) {
  // The path need not exist, since osShow does not ask for the executable.
  Notifier n = Make("/nowhere/exe");
  EXPECT_CALL(*toolkit_, MessageBox("SUCCESS!", "Log file successfully reset", Buttons::OK))
      .WillOnce(Return(kit::Error{}));
  // The toolkit's error does not reach the caller: the YesNo call below is expected to report
  // none.
  EXPECT_CALL(*toolkit_, MessageBox("Q", "sure?", Buttons::YesNo)).WillOnce(Return(kit::Error::New("ignored")));
  EXPECT_CALL(*toolkit_, MessageBox(std::string("a\u2400b"), std::string("x\u2400"), Buttons::OK))
      .WillOnce(Return(kit::Error{}));

  EXPECT_FALSE(n.osShow(KindNone, "t", "m", "", {}, {}));
  EXPECT_FALSE(n.osShow(KindMessageBox, "SUCCESS!", "Log file successfully reset", "", {}, {}));
  EXPECT_FALSE(n.osShow(KindYesNo, "Q", "sure?", "", {}, {}));
  // The lengths are given because a string built from the bare literal would stop at its first
  // NUL. With length 2, "x\0" keeps a NUL at the very end, which must become visible too.
  EXPECT_FALSE(n.osShow(KindMessageBox, std::string("a\0b", 3), std::string("x\0", 2), "", {}, {}));
  // The defined kinds run from 0 to 3, so 5 reaches the default branch.
  kit::Error err = n.osShow(5, "t", "m", "", {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unknown message type");
}

TEST_F(NotifierTest, EmptyIconPathTakesTheStockIcon) {
  EXPECT_CALL(*toolkit_, DefaultIconSize()).WillRepeatedly(Return(32));
  EXPECT_CALL(*toolkit_, StockInfoIcon(32)).WillOnce(Return(image_));
  EXPECT_CALL(*toolkit_, NewHiddenWindow()).WillOnce(Return(window_));
  EXPECT_CALL(*toolkit_, NewNotifyIcon(window_)).WillOnce(Return(std::shared_ptr<NotifyIcon>(icon_)));
  EXPECT_CALL(*icon_, SetIcon(_)).WillOnce(Return(kit::Error{}));
  EXPECT_CALL(*icon_, SetToolTip(_)).WillOnce(Return(kit::Error{}));
  EXPECT_CALL(*icon_, SetVisible(true)).WillOnce(Return(kit::Error{}));
  // The balloon's own icon is loaded from the (empty) path, which fails; the icon still goes.
  kit::Error loadErr = kit::Error::New("no file");
  EXPECT_CALL(*toolkit_, LoadIcon("", 32)).WillOnce(Return(loadErr));
  EXPECT_CALL(*icon_, Remove()).WillOnce(Return(kit::Error{}));
  EXPECT_EQ(Make("/x").osShow(KindBalloon, "t", "m", "", {}, {}), loadErr);
}

}  // namespace
}  // namespace usercontextservice::notify
