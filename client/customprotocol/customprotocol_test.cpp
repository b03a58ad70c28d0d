/*
 * Checks the scheme's registration and the hand-off of links without touching the machine's own
 * settings. Registry keys go to a file-backed registry in a temporary folder, desktop files go to
 * a folder passed as an option, and links go to a local test server. One test asks the real
 * xdg-mime tool which handler it finds, so that tool must be installed. Registration is repeated
 * in several tests, because a second run must leave the same result as the first.
 */
#include "client/customprotocol/customprotocol.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "kit/osutils/process.hpp"
#include "kit/osutils/standin/registry_store.hpp"
#include "testing/httptest/server.hpp"

namespace client::customprotocol {
namespace {

namespace osu = kit::osutils;

// Owns a fresh folder and deletes it with its content at the end of the scope. Whatever uses the
// folder should be declared after it, so that it is gone before the folder is. A copy would delete
// the same folder a second time.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "customprotocol-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reports a failed read with key and name but lets the test go on, so one run shows all the wrong
// values.
std::string Read(osu::Registry& r, std::string_view key, std::string_view name) {
  auto v = osu::GetStringValue(r, osu::RegistryRoot::ClassesRoot, key, name);
  EXPECT_TRUE(v.err.Ok()) << key << " " << name << ": " << v.err.Text();
  return v.value;
}

TEST(Register, WritesTheSchemeKeysNamingTheProgramInTheRunningProgramsFolder) {
  TempDir dir;
  osu::standin::FileRegistry registry(dir.Path());
  // The running program carries another file name on purpose: the keys must take its folder but
  // name ProgramFileName.
  auto exe = [] { return kit::Result<std::string>(std::string("/opt/nimbra/bin/renamed-client")); };
  // The second round meets existing keys and must overwrite them with the same values.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(RegisterCustom(registry, exe).Ok());
    EXPECT_EQ(Read(registry, "nimbraprint", ""), "URL:Nimbra Print");
    EXPECT_EQ(Read(registry, "nimbraprint", "URL Protocol"), "");
    // The number is read through an opened key, since the Read helper above fetches strings only.
    auto key = registry.OpenKey(osu::RegistryRoot::ClassesRoot, "nimbraprint", osu::RegistryAccess::Read);
    ASSERT_TRUE(key.err.Ok());
    EXPECT_EQ(key.value->GetDWordValue("UseOriginalUrlEncoding").value, 1u);
    (void)key.value->Close();
    const std::string program = "/opt/nimbra/bin/" + std::string(ProgramFileName);
    EXPECT_EQ(Read(registry, "nimbraprint\\DefaultIcon", ""), "\"" + program + "\",1");
    EXPECT_EQ(Read(registry, "nimbraprint\\shell\\open\\command", ""), "\"" + program + "\" \"--url=%1\"");
  }
}

// A registry that refuses every write, as HKEY_CLASSES_ROOT does without the rights.
class ReadOnlyRegistry final : public osu::Registry {
 public:
  kit::Result<std::unique_ptr<osu::RegistryKey>> OpenKey(osu::RegistryRoot, std::string_view,
                                                         osu::RegistryAccess) override {
    return osu::ErrRegistryAccessDenied;
  }
  kit::Result<std::unique_ptr<osu::RegistryKey>> CreateKey(osu::RegistryRoot, std::string_view,
                                                           osu::RegistryAccess) override {
    return osu::ErrRegistryAccessDenied;
  }
  kit::Error DeleteKey(osu::RegistryRoot, std::string_view) override { return osu::ErrRegistryAccessDenied; }
};

TEST(Register, FailuresNameTheirStep) {
  ReadOnlyRegistry readOnly;
  auto exe = [] { return kit::Result<std::string>(std::string("/x/y")); };
  auto err = RegisterCustom(readOnly, exe);
  // The very first CreateKey is refused, so the error is that of the scheme key, and the path
  // function's result plays no part.
  EXPECT_EQ(err.Text(), "failed to write registry, error " + osu::ErrRegistryAccessDenied.Text());

  TempDir dir;
  osu::standin::FileRegistry registry(dir.Path());
  // Here the registry accepts writes, so registration gets past the scheme and icon keys and fails
  // when it asks for the program's path.
  err = RegisterCustom(registry, [] { return kit::Result<std::string>(kit::Error::New("no /proc")); });
  EXPECT_EQ(err.Text(), "failed to find os directory no /proc");
}

TEST(URLEntered, PostsTheLinkAndReportsTheAnswer) {
  std::mutex mu;
  std::string seenBody, seenType;
  int answer = 200;
  testing::httptest::TestServer running([&](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    // The handler can run on a thread of the server, so the values it shares with the test are
    // guarded by the mutex.
    std::lock_guard lock(mu);
    seenBody = kit::ReadAll(r.Body()).value;
    seenType = r.header.Get("Content-Type");
    // Another path is answered with 404, so the successful call also proves that the right route
    // was used.
    w.WriteHeader(r.path == "/parseUrl" ? answer : 404);
  });
  const std::string link = "nimbraprint://eu.nimbraprint.com/?token=a.b.c";
  EXPECT_TRUE(URLEnteredCustom(running.URL() + "/parseUrl", link).Ok());
  {
    // The block releases the lock before the next request. Holding it during the call would block
    // the handler, while the test waits for the handler's answer.
    std::lock_guard lock(mu);
    EXPECT_EQ(seenBody, R"({"url":"nimbraprint://eu.nimbraprint.com/?token=a.b.c"})");
    EXPECT_EQ(seenType, "application/json");
    answer = 400;
  }
  EXPECT_EQ(URLEnteredCustom(running.URL() + "/parseUrl", link).Text(), "failed to send parseurl, status code 400");

  // The port is noted before the server closes; afterwards nothing should listen there, which
  // gives a connection failure instead of a status code.
  int port = running.Port();
  running.Close();
  auto err = URLEnteredCustom("http://127.0.0.1:" + std::to_string(port) + "/parseUrl", link);
  // Only the beginning is compared, because the rest comes from the network layer.
  EXPECT_TRUE(err.Text().starts_with("failed to send parseurl ")) << err.Text();
}

// A file that cannot be opened gives an empty string, which the comparisons then report.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// xdg-mime's answer for the scheme with the given XDG folders, as a user's xdg-open asks.
std::string QueryDefault(const std::string& configHome, const std::string& dataHome, const std::string& dataDirs) {
  // Runs the tool through env, so the variables hold for the child process only. The configuration
  // folders point to a path that the test does not create, which keeps the machine's own settings
  // out of the answer. The result keeps the tool's trailing newline.
  auto query = kit::osutils::RunProcess(
      kit::Context::Background(),
      {.program = "env",
       .args = {"XDG_CONFIG_HOME=" + configHome, "XDG_DATA_HOME=" + dataHome, "XDG_CONFIG_DIRS=" + configHome + "/none",
                "XDG_DATA_DIRS=" + dataDirs, "xdg-mime", "query", "default", "x-scheme-handler/nimbraprint"}},
      std::chrono::seconds(30));
  EXPECT_TRUE(query.err.Ok()) << query.err.Text();
  return query.value.output;
}

TEST(RegisterDesktop, MakesTheEntryTheSchemesHandlerForEveryUsersXdgOpen) {
  TempDir dir;
  // This folder does not exist yet, so the first round also covers making it and setting its
  // permissions.
  const std::string system = dir.Path() + "/share", apps = system + "/applications";
  const std::string program = "/opt/nimbra/bin/" + std::string(ProgramFileName);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(RegisterDesktop(program, {.applicationsDir = apps}).Ok());
  }
  std::string entry = ReadText(apps + "/nimbra-print-client.desktop");
  // The field code stands alone: xdg-open's own launcher replaces only such.
  EXPECT_NE(entry.find("\nExec=" + program + " --url %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/nimbraprint;\n"), std::string::npos) << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  // Registered once, however often the service starts.
  EXPECT_EQ(ReadText(apps + "/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/nimbraprint=nimbra-print-client.desktop\n");
  // Readable by every user, whatever the service's umask.
  for (const std::string& f : {apps, apps + "/nimbra-print-client.desktop", apps + "/mimeapps.list"}) {
    // The folder is checked along with the two files, since other users need it to find them.
    auto perms = std::filesystem::status(f).permissions();
    EXPECT_NE(perms & std::filesystem::perms::others_read, std::filesystem::perms::none) << f;
  }

  // A user with nothing of their own gets it from the system's folder.
  const std::string user = dir.Path() + "/user";
  // Only the configuration folder is made; with no list and no entry of the user's own, the answer
  // can only come from the system folders.
  std::filesystem::create_directories(user + "/config");
  EXPECT_EQ(QueryDefault(user + "/config", user + "/data", system + ":/usr/share"), "nimbra-print-client.desktop\n");
  // A user who chose another handler of their own keeps it.
  std::filesystem::create_directories(user + "/data/applications");
  std::ofstream(user + "/data/applications/other-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\nMimeType=x-scheme-handler/nimbraprint;\n";
  // The user's list names a handler in the user's own data folder, and it must win over the
  // system's default.
  std::ofstream(user + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/nimbraprint=other-handler.desktop\n";
  // Registering again after the user's choice must change neither the answer nor the user's file.
  ASSERT_TRUE(RegisterDesktop(program, {.applicationsDir = apps}).Ok());
  EXPECT_EQ(QueryDefault(user + "/config", user + "/data", system + ":/usr/share"), "other-handler.desktop\n");
  EXPECT_EQ(ReadText(user + "/config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/nimbraprint=other-handler.desktop\n");

  // A folder that cannot be made is an error.
  auto err = RegisterDesktop(program, {.applicationsDir = apps + "/nimbra-print-client.desktop/x"});
  // The requested folder lies below the desktop entry, which is a regular file, so it cannot be
  // created.
  EXPECT_TRUE(err.Text().starts_with("failed to write desktop entry ")) << err.Text();
}

TEST(RegisterDesktop, TheSystemsFolderIsTheFirstOfXDGDataDirs) {
  struct Case {
    const char* name;
    // Tells a variable that is not set (nullopt) from one set to an empty text; both must lead to
    // the same fallback.
    std::optional<std::string> dataDirs;
    std::string want;
  } cases[] = {
      {"unset", std::nullopt, "/usr/local/share/applications"},
      {"empty", "", "/usr/local/share/applications"},
      {"the first of several", "/opt/x/share/:/usr/share", "/opt/x/share/applications"},
      {"a relative first is no base folder", "share:/usr/share", "/usr/local/share/applications"},
  };
  const char* old = std::getenv("XDG_DATA_DIRS");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dataDirs) {
      ::setenv("XDG_DATA_DIRS", c.dataDirs->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_DIRS");
    }
    // EXPECT rather than ASSERT: a mismatch must not leave the test before the old value is
    // restored below.
    EXPECT_EQ(SystemApplicationsDir(), c.want);
  }
  if (saved) {
    ::setenv("XDG_DATA_DIRS", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_DIRS");
  }
}

TEST(RegisterDesktop, TheDefaultJoinsTheListsOtherLines) {
  // The line as it must appear, with its newline. The wanted texts place it directly under the
  // group header, ahead of the defaults that were already there.
  const std::string ours = "x-scheme-handler/nimbraprint=nimbra-print-client.desktop\n";
  struct Case {
    const char* name;
    std::string list, want;
  } cases[] = {
      {"no list", "", "[Default Applications]\n" + ours},
      {"other groups and defaults stay",
       "# the admin's\n[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\ntext/html=b.desktop\n",
       "# the admin's\n[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours +
           "text/html=b.desktop\n"},
      {"an older default of the scheme is replaced",
       "[Default Applications]\nx-scheme-handler/nimbraprint = old.desktop;\ntext/html=b.desktop\n",
       "[Default Applications]\n" + ours + "text/html=b.desktop\n"},
      {"the scheme elsewhere than in the defaults stays",
       "[Removed Associations]\nx-scheme-handler/nimbraprint=old.desktop\n",
       "[Removed Associations]\nx-scheme-handler/nimbraprint=old.desktop\n\n[Default Applications]\n" + ours},
      {"a last line without its end", "[Added Associations]\ntext/plain=ed.desktop;",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = WithDefaultApplication(c.list, SchemeMimeType, DesktopFileName);
    EXPECT_EQ(once, c.want);
    // Feeding the result back in must give the identical text, since RegisterDesktop compares the
    // two to decide whether to write the list.
    EXPECT_EQ(WithDefaultApplication(once, SchemeMimeType, DesktopFileName), once) << "a second start changes nothing";
  }
}

TEST(RegisterDesktop, ExecArgumentsQuotedAsTheEntryRulesAsk) {
  struct Case {
    const char* name;
    // The wanted texts are escaped once more for C++: four backslashes before the dollar sign
    // stand for two in the file, one from quoting and its double from the file's own rule.
    std::string arg, want;
  } cases[] = {
      {"a plain path", "/opt/nimbra/bin/nimbra-print-client", "/opt/nimbra/bin/nimbra-print-client"},
      {"a blank", "/opt/my apps/client", "\"/opt/my apps/client\""},
      {"a dollar, escaped inside the quotes and again for the file", "/opt/a$b", "\"/opt/a\\\\$b\""},
      {"a percent sign is no field code", "/opt/100%/client", "/opt/100%%/client"},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An argument without reserved characters comes back unquoted, and one with a percent sign
    // changes only by having it doubled.
    EXPECT_EQ(ExecArgument(c.arg), c.want);
  }
}

TEST(ProgramPath, SitsBesideTheRunningProgram) {
  EXPECT_EQ(ProgramPath("/a/b/c"), "/a/b/" + std::string(ProgramFileName));
  // A Windows path is cut at its last backslash on every platform, but the join uses the separator
  // of the platform the test runs on, hence PathSeparator in the wanted text.
  EXPECT_EQ(ProgramPath("C:\\Program Files\\N\\x.exe"),
            "C:\\Program Files\\N" + std::string(1, PathSeparator) + std::string(ProgramFileName));
}

}  // namespace
}  // namespace client::customprotocol
