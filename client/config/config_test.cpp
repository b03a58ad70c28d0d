/*
 * Exercises loading, creating, updating and saving the client's settings file against a scratch
 * folder. The checks cover the file's exact text, its permissions, the record held in memory, the
 * log lines and the error texts. The current record outlives a single test, so the file tests
 * first load or create a file below their own data folder and only then look at Current(). An
 * error object tests true when it holds an error, so ASSERT_FALSE around a call means that the
 * call succeeded.
 */
#include "client/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/base/flag.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::config {
namespace {

namespace fs = std::filesystem;

// The exact text a default save must give, byte for byte. Tests also write it as their starting
// file and derive expected texts from it by replacing single lines, so a change of layout here
// reaches them too.
constexpr std::string_view kDefaultFile =
    "ForceCloudPrintLink = \"\"\n"
    "KnownHostBaseURL = \"\"\n"
    "StrictSSLCheckingEnabled = false\n"
    "UseStandardDriverPath = true\n"
    "\n"
    "[CloudPrint]\n"
    "  DisableHost = false\n"
    "  DisableTURN = false\n"
    "  DisableSTUN = false\n";

// Gives each test its own folder tree, removed afterwards, and a log capture. The data folder is
// only named here and not created, so that a test can start with nothing on disk.
struct ConfigFixture : testing::Test {
  testing_logcapture::LogCapture logs;
  fs::path root;
  fs::path dataDir;
  fs::path file;
  mode_t oldMask;

  ConfigFixture() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    root = mkdtemp(tmpl.data());
    dataDir = root / "data";
    file = dataDir / "config" / "client.conf.toml";
    // With no mask the permissions seen on disk are exactly those the code asks for; under a mask
    // of 022, 0660 would show up as 0640. The mask belongs to the whole process, so the destructor
    // puts the old one back.
    oldMask = umask(0);
  }
  ~ConfigFixture() override {
    umask(oldMask);
    fs::remove_all(root);
  }

  // Replaces any earlier content. The folders come first because a stream does not create them,
  // and the unnamed stream is closed at the end of its statement, so the text is on disk before
  // the code under test reads it.
  void WriteConfig(std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
  // proves that the file exists.
  std::string ReadConfig() {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps the nine permission bits and drops the file type, so results compare directly with
  // values such as 0660.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(ConfigFixture, MissingFileAndFolderAreCreatedWithTheDefaults) {
  ASSERT_FALSE(Initialise(dataDir.string()));
  EXPECT_EQ(ReadConfig(), kDefaultFile);
  EXPECT_EQ(Mode(file), 0660u);
  EXPECT_EQ(Mode(file.parent_path()), 0770u);
  EXPECT_EQ(Mode(dataDir), 0770u);
  EXPECT_EQ(Current(), DefaultConfig());
  EXPECT_TRUE(Current().UseStandardDriverPath);
  EXPECT_EQ(ConfigFilePath(), file.string());
  // This needs Initialise rather than InitialiseCustom, since Initialise is the one that remembers
  // the data folder.
  EXPECT_EQ(GetDriversDir(), (dataDir / "drivers").string());

  // The whole sequence is compared, so an additional log line on this path, or a changed order,
  // fails the test.
  std::vector<std::string> messages;
  for (const auto& l : logs.Lines()) messages.push_back(l.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Loading configuration...", "Config file does not exist, creating default...",
                                      "Saving configuration...", "Creating config directory..."}));
  EXPECT_EQ(logs.Find("Creating config directory...")->Field("configDirPath"), file.parent_path().string());

  // A second start loads the file and leaves it as it is.
  logs.Clear();
  // An unchanged write time shows that the second start did not rewrite the file, even with the
  // same text.
  auto before = fs::last_write_time(file);
  ASSERT_FALSE(InitialiseCustom(dataDir.string()));
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(logs.Count("Existing configuration found and loaded."), 1u);
  EXPECT_EQ(logs.Count("Saving configuration..."), 0u);
}

TEST_F(ConfigFixture, KeysAreMatchedWithoutRegardToCaseAndUnknownOnesDroppedOnRewrite) {
  WriteConfig(
      "knownhostbaseurl = \"https://srv:9164\"\n"
      "STRICTSSLCHECKINGENABLED = true\n"
      "ForceCloudPrintLink = \"nimbraprint://x?\\\"q\\\"\"\n"
      "Extra = 1\n"
      "[cloudprint]\n"
      "disableturn = true\n");
  ASSERT_FALSE(InitialiseCustom(dataDir.string()));
  NPClientConfig got = Current();
  EXPECT_EQ(got.KnownHostBaseURL, "https://srv:9164");
  EXPECT_TRUE(got.StrictSSLCheckingEnabled);
  EXPECT_EQ(got.ForceCloudPrintLink, "nimbraprint://x?\"q\"");
  EXPECT_FALSE(got.UseStandardDriverPath);  // absent: false, not the default
  EXPECT_TRUE(got.CloudPrint.DisableTURN);
  EXPECT_FALSE(got.CloudPrint.DisableHost);

  // Only the known host and the strict switch change. The link and DisableTURN come through from
  // the loaded record, while Extra disappears because the save writes the record and not the old
  // text.
  ASSERT_FALSE(UpdateConfigFile("print.example", false));
  EXPECT_EQ(ReadConfig(),
            "ForceCloudPrintLink = \"nimbraprint://x?\\\"q\\\"\"\n"
            "KnownHostBaseURL = \"https://print.example:9164\"\n"
            "StrictSSLCheckingEnabled = false\n"
            "UseStandardDriverPath = false\n"
            "\n"
            "[CloudPrint]\n"
            "  DisableHost = false\n"
            "  DisableTURN = true\n"
            "  DisableSTUN = false\n");
  // Decoding the saved text must give back the current record, which includes the escaped quotes
  // in the link.
  auto reread = Decode(ReadConfig(), "x");
  ASSERT_FALSE(reread.err);
  EXPECT_EQ(reread.value, Current());
}

TEST_F(ConfigFixture, UpdateWritesTheKnownHostUnchecked) {
  struct Case {
    const char* host;
    bool strict;
    const char* want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"srv", false, "https://srv:9164"},
      {"srv:8443", true, "https://srv:8443:9164"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    WriteConfig(kDefaultFile);
    ASSERT_FALSE(InitialiseCustom(dataDir.string()));
    ASSERT_FALSE(UpdateConfigFile(c.host, c.strict));
    std::string want(kDefaultFile);
    // The lengths must match the searched texts: KnownHostBaseURL = "" has 16 + 3 + 2 = 21
    // characters, and the strict line below has 24 + 3 + 5 = 32.
    want.replace(want.find("KnownHostBaseURL = \"\""), 21, std::string("KnownHostBaseURL = \"") + c.want + "\"");
    if (c.strict) want.replace(want.find("StrictSSLCheckingEnabled = false"), 32, "StrictSSLCheckingEnabled = true");
    EXPECT_EQ(ReadConfig(), want);
    EXPECT_EQ(Current().KnownHostBaseURL, c.want);
  }
  // Unlike an update this starts from the defaults, and the result also becomes the current
  // record.
  ASSERT_FALSE(CreateDefaultConfigFile(dataDir.string(), "h", true));
  EXPECT_EQ(Current().KnownHostBaseURL, "https://h:9164");
  EXPECT_TRUE(Current().StrictSSLCheckingEnabled);
  EXPECT_TRUE(Current().UseStandardDriverPath);
}

TEST_F(ConfigFixture, HostThatIsNotUTF8IsRefusedAndTheFileStaysReadable) {
  const std::string hosts[] = {
      "srv\xff",              // not a UTF-8 byte
      "srv\xc3",              // cut short
      "\xc0\xaf",            // overlong "/"
      "\xed\xa0\x80",       // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\x80srv",              // stray continuation byte
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    WriteConfig(kDefaultFile);
    ASSERT_FALSE(InitialiseCustom(dataDir.string()));
    // The refusal has to come before anything is changed: neither the record, nor the strict
    // switch passed along with the host, nor the file may differ afterwards.
    auto err = UpdateConfigFile(host, true);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("is not UTF-8 text"), std::string::npos) << err.Text();
    EXPECT_EQ(Current().KnownHostBaseURL, "");
    EXPECT_FALSE(Current().StrictSSLCheckingEnabled);
    EXPECT_EQ(ReadConfig(), kDefaultFile);
    EXPECT_TRUE(CreateDefaultConfigFile(dataDir.string(), host, true));
    EXPECT_EQ(ReadConfig(), kDefaultFile);
    EXPECT_FALSE(InitialiseCustom(dataDir.string())) << "the next start reads the file";
  }
  // Text outside ASCII that is UTF-8 is a host like any other.
  ASSERT_FALSE(UpdateConfigFile("dr\xc3\xbc" "cker.example", false));
  EXPECT_FALSE(InitialiseCustom(dataDir.string()));
  // The literal is split after \xbc because a hex escape takes in every hex digit that follows,
  // and the "c" of "cker" is one.
  EXPECT_EQ(Current().KnownHostBaseURL, "https://dr\xc3\xbc" "cker.example:9164");
}

TEST_F(ConfigFixture, UndecodableFilesFailWithTheFileNamedTwice) {
  struct Case {
    const char* name;
    const char* text;
    const char* cause;
  };
  const Case cases[] = {
      {"text for a switch", "UseStandardDriverPath = \"yes\"\n",
       "toml: line 1 (last key \"UseStandardDriverPath\"): incompatible types: TOML value has type string; "
       "destination has type bool"},
      {"number for a text", "KnownHostBaseURL = 3\n", "incompatible types: TOML value has type integer"},
      {"table that is a value", "CloudPrint = true\n", "destination has type CloudPrintConfig"},
      {"syntax", "KnownHostBaseURL = \n", "toml: line 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    kit::Error err = InitialiseCustom(dataDir.string());
    ASSERT_TRUE(err);
    // The loading step names the file once and the decoding step inside it names it again; the
    // cause follows.
    std::string prefix =
        "failed to load config file " + file.string() + ". error: failed to decode file " + file.string() + ", error: ";
    EXPECT_TRUE(err.Text().starts_with(prefix)) << err.Text();
    EXPECT_NE(err.Text().find(c.cause), std::string::npos) << err.Text();
    EXPECT_EQ(ReadConfig(), c.text);  // left alone
  }
}

TEST_F(ConfigFixture, FailedSaveKeepsTheCurrentRecord) {
  ASSERT_FALSE(InitialiseCustom(dataDir.string()));
  NPClientConfig before = Current();
  // A regular file takes the place of the data folder, so opening the path below it fails with
  // "not a directory", whatever rights the test runs with.
  fs::remove_all(dataDir);
  std::ofstream(dataDir.string()) << "a file where the data folder should be";
  kit::Error err = SaveConfig(NPClientConfig{"link", "https://x:9164", true, false, {true, true, true}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to write config into file " + file.string() +
                            ". error: config: failed to open file while trying to save config, error: open " +
                            file.string() + ": not a directory");
  EXPECT_EQ(Current(), before);

  // The folder below that regular file cannot be made either, so creating the default file fails
  // too.
  err = CreateDefaultConfigFile((dataDir / "sub").string(), "", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to create configuration file " +
                                     (dataDir / "sub/config/client.conf.toml").string() + ", error:failed to"))
      << err.Text();
}

TEST(ConfigText, LogFormsShowNeitherTheLinkNorTheDriverSwitch) {
  // Both hidden fields hold values that would show if they were printed: the link has a
  // recognisable text and the driver switch is true.
  NPClientConfig cfg{"nimbraprint://secret-link", "https://srv:9164", true, true, {true, false, true}};
  EXPECT_EQ(cfg.String(),
            "{KnownHostBaseURL: https://srv:9164, StrictSSLCheckingEnabled: true, CloudPrintConfig: DisableHost:true, "
            "DisableTURN: false, DisableSTUN: true}");
  EXPECT_EQ(cfg.GetTempDirectory(), GetTempDirectory());
  EXPECT_FALSE(GetTempDirectory().empty());
}

TEST(ConfigFlags, StrictSSLCheckingIsAcceptedAndChangesNothing) {
  kit::flag::Flag* flag = kit::flag::CommandLine().Lookup("strictSSLChecking");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->usage, "Enables the endpoints required for the self service interface");
  EXPECT_FALSE(kit::flag::CommandLine().Set("strictSSLChecking", "true"));
  EXPECT_FALSE(Current().StrictSSLCheckingEnabled);
}

}  // namespace
}  // namespace client::config
