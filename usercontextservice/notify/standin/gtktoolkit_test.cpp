/*
 * Runs the notifier with the real GTK toolkit on a private desktop, with a test notification
 * service as the receiving end. The desktop and the GTK loop are shared by the whole suite, while
 * each test gets a fresh install folder with a generated icon. The tests look at what arrives:
 * texts after shortening and escaping, the image size, and message boxes found among the open
 * windows. Direct GTK calls go through Invoke, because the loop runs on another thread than the
 * tests.
 */
#include "usercontextservice/notify/standin/gtktoolkit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "kit/gtk/gtk.hpp"
#include "testing/desktop/desktop.hpp"
#include "testing/desktop/notifications.hpp"
#include "usercontextservice/notify/notify.hpp"

namespace usercontextservice::notify::standin {
namespace {

// The real toolkit on a private desktop: the loop on a task of its own, and an
// install folder holding our "executable" and a real desktop.ico.
class GtkToolkitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(::testing::desktop::Start().err) << ::testing::desktop::Start().err.Text();
    // Created after the desktop, since GTK needs a display to start, and kept for the whole suite
    // because GTK stays bound to the thread that initialised it.
    loop_ = new kit::gtk::LoopThread();
  }
  static void TearDownTestSuite() {
    delete loop_;
    loop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(loop_->InitError()) << loop_->InitError().Text();
    dir_ = std::filesystem::temp_directory_path() / ("notify-gtk-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string ico = (dir_ / IconFileName).string();
    kit::gtk::Invoke([&] {
      // 48 by 48 differs from the expected 32, so the size check on the balloon shows that the
      // image was really scaled.
      GdkPixbuf* img = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
      gdk_pixbuf_fill(img, 0x3070b0ff);
      ASSERT_TRUE(gdk_pixbuf_save(img, ico.c_str(), "ico", nullptr, nullptr));
      g_object_unref(img);
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Notifier MakeNotifier() {
    std::string exe = (dir_ / "nimbra-print-user-context-service").string();
    return Notifier(NewGtkToolkit(), [exe]() -> kit::Result<std::string> { return exe; });
  }
  static int TopLevels() {
    int n = 0;
    kit::gtk::Invoke([&] {
      GList* all = gtk_window_list_toplevels();
      n = static_cast<int>(g_list_length(all));
      // Only the list is freed here; the windows in it still belong to GTK.
      g_list_free(all);
    });
    return n;
  }

  static kit::gtk::LoopThread* loop_;
  std::filesystem::path dir_;
};
kit::gtk::LoopThread* GtkToolkitTest::loop_ = nullptr;

TEST_F(GtkToolkitTest, BalloonReachesTheNotificationService) {
  ::testing::desktop::NotificationServer server;
  // The service must be up before the first balloon, or sending would fail.
  ASSERT_FALSE(server.Error()) << server.Error().Text();
  Notifier notifier = MakeNotifier();
  // Taken before any balloon, so that a hidden owner window left behind shows up as a higher count
  // at the end.
  int before = TopLevels();

  // 70 characters, 7 above the title limit of 63.
  std::string longTitle(70, 't');
  std::string longText = std::string(250, 'm') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 256 characters
  ASSERT_FALSE(notifier.ShowSystemDefaultNotification("Printers installed", "2 printers are ready"));
  ASSERT_FALSE(notifier.ShowSystemDefaultNotification(longTitle, longText));
  // Empty texts are valid balloons too. These three bring the total to the five awaited below, the
  // last of them at index 4.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(notifier.ShowSystemDefaultNotification("", ""));
  ASSERT_TRUE(server.WaitFor(5));

  auto got = server.Received();
  EXPECT_EQ(got[0].appName, AppName);
  EXPECT_EQ(got[0].summary, "Printers installed");
  EXPECT_EQ(got[0].body, "2 printers are ready");
  // The balloon carries the icon file's image at the system's icon size.
  EXPECT_EQ(got[0].imageWidth, 32);
  EXPECT_EQ(got[0].imageHeight, 32);
  EXPECT_EQ(got[1].summary, std::string(63, 't'));
  // 250 letters and five of the six accented ones make exactly 255 characters.
  EXPECT_EQ(got[1].body, std::string(250, 'm') + "\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(got[4].summary, "");
  // Each notification's owner window is gone once it has been handed over.
  EXPECT_EQ(TopLevels(), before);
}

// What a person reads in the balloon: a service that reads markup renders
// the body through Pango, one that does not shows it as it came.
TEST_F(GtkToolkitTest, BalloonTextIsShownLiterally) {
  struct Text {
    std::string given, shown;
  };
  // The second text already looks like markup and holds a ready-made entity. It must be escaped as
  // it stands, so that the reader sees "&amp;" and not a bare ampersand. The third has a byte that
  // is not valid UTF-8.
  const Text texts[] = {
      {"could not print R&D <final> report.pdf", "could not print R&D <final> report.pdf"},
      {"<b>Quarterly</b> &amp; 'plans' \"2027\".pdf", "<b>Quarterly</b> &amp; 'plans' \"2027\".pdf"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "service reads markup" : "service shows plain text");
    std::vector<std::string> caps{"body", "icon-static"};
    // This capability alone decides whether the toolkit escapes the body.
    if (markup) caps.push_back("body-markup");
    ::testing::desktop::NotificationServer server(caps);
    ASSERT_FALSE(server.Error()) << server.Error().Text();
    Notifier notifier = MakeNotifier();
    // The title holds angle brackets as well: the summary is sent unescaped in both rounds.
    for (const auto& t : texts) ASSERT_FALSE(notifier.ShowSystemDefaultNotification("Printing <failed>", t.given));
    ASSERT_TRUE(server.WaitFor(std::size(texts)));
    auto got = server.Received();
    // Balloons are matched to texts by position, so they must arrive in the order in which they
    // were sent.
    for (size_t i = 0; i < std::size(texts); ++i) {
      SCOPED_TRACE(texts[i].given);
      EXPECT_EQ(got[i].summary, "Printing <failed>");
      if (!markup) {
        // A service without markup must receive the text itself; an entity in it would be shown to
        // the user as typed.
        EXPECT_EQ(got[i].body, texts[i].shown);
        continue;
      }
      PangoAttrList* attrs = nullptr;
      char* shown = nullptr;
      GError* gerr = nullptr;
      // Parsing does what such a service would do. It fails on a stray "&" or "<", and the text it
      // yields is what the reader would see.
      ASSERT_TRUE(pango_parse_markup(got[i].body.c_str(), -1, 0, &attrs, &shown, nullptr, &gerr))
          << (gerr ? gerr->message : "") << ": " << got[i].body;
      EXPECT_EQ(shown, texts[i].shown);
      // Nothing comes out bold or otherwise styled.
      PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
      GSList* styles = pango_attr_iterator_get_attrs(it);
      EXPECT_EQ(g_slist_length(styles), 0u);
      g_slist_free_full(styles, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
      // No further range means that the attributes, none here, are the same over the whole text.
      EXPECT_FALSE(pango_attr_iterator_next(it));
      pango_attr_iterator_destroy(it);
      pango_attr_list_unref(attrs);
      g_free(shown);
    }
  }
}

TEST_F(GtkToolkitTest, BalloonWithoutANotificationServiceFails) {
  // No NotificationServer is created in this test. Failing to initialise and failing to send both
  // give a text that starts with "show balloon", so the check below accepts either.
  kit::Error err = MakeNotifier().ShowSystemDefaultNotification("t", "m");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("show balloon"), std::string::npos) << err.Text();
}

// The box blocks its caller until the user answers it; the test answers it the
// way a click on its button does.
TEST_F(GtkToolkitTest, MessageBoxWaitsForTheUser) {
  struct Case {
    int kind;
    GtkResponseType answer;
  };
  for (const Case& c : {Case{KindMessageBox, GTK_RESPONSE_OK}, Case{KindYesNo, GTK_RESPONSE_NO}}) {
    SCOPED_TRACE(c.kind);
    Notifier notifier = MakeNotifier();
    // osShow returns only after the answer, so it runs on a thread of its own while this one plays
    // the user.
    auto shown = std::async(std::launch::async, [&] {
      return notifier.osShow(c.kind, "SUCCESS!", "Here's the list of cached printers:\n\n\n- A (nimbraprint)", "", {},
                             {});
    });
    std::string title, text;
    bool answered = false;
    // At most 500 rounds with a pause of 10 ms, so a box that never appears ends the search after
    // about five seconds.
    for (int i = 0; i < 500 && !answered; ++i) {
      kit::gtk::Invoke([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          // The list also holds other top-level windows, and a box may be in it before it is
          // shown.
          if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          title = gtk_window_get_title(GTK_WINDOW(l->data));
          gchar* t = nullptr;
          // The property is returned as a copy, which has to be freed.
          g_object_get(l->data, "text", &t, nullptr);
          text = t ? t : "";
          g_free(t);
          // The toolkit's handler runs within this call and destroys the box, so title and text
          // are read before it, and the loop ends without touching the entry again.
          gtk_dialog_response(GTK_DIALOG(l->data), c.answer);
          answered = true;
          break;
        }
        g_list_free(all);
      });
      if (!answered) {
        // Serves as the pause between rounds and also checks that the caller is still blocked
        // while nobody has answered.
        EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
      }
    }
    ASSERT_TRUE(answered);
    // An answered box is no error, whichever button was chosen: the YesNo case is answered with
    // No.
    EXPECT_FALSE(shown.get());
    EXPECT_EQ(title, "SUCCESS!");
    EXPECT_EQ(text, "Here's the list of cached printers:\n\n\n- A (nimbraprint)");
  }
}

}  // namespace
}  // namespace usercontextservice::notify::standin
