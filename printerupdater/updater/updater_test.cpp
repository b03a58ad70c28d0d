/*
 * Checks the updater's validation, echo text, exit codes, name and path helpers, and port
 * handling. The first tests are tables of plain calls that need no setup. The port tests share a
 * fixture that gives each test its own folder with a port tool in it: either the built tool, whose
 * records can be read back, or a shell script that logs its arguments and gives a prepared answer.
 * Output is collected in a string stream, which tests clear between steps so that a check sees
 * just the latest step.
 */
#include "printerupdater/updater/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_paths.hpp"
#include "kit/print/winprint/standin/state.hpp"
#include "kit/print/winprint/winprint.hpp"
#include "printerupdater/updater/foldcase.hpp"
#include "printerupdater/utils/standin/launcher.hpp"

namespace printerupdater::updater {
namespace {

namespace fs = std::filesystem;
namespace ws = kit::print::winprint::standin;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs each row through the validator and checks the outcome, the printed text and, for accepted
// input, the values the validator filled in.
TEST(Validation, InstallPrn) {
  struct Case {
    const char* name;
    InstallPrnParams in;
    ErrCode want;
    std::string reason;  // the refusal line; "" when accepted
    std::string port, devIdx;
  };
  // A directprint request with printer, driver, connection and host but no port or SNMP values, so
  // that rows can show which defaults are filled in.
  auto direct = [](std::string proto) {
    return InstallPrnParams{.PrnName = "P",
                            .DrvName = "D",
                            .ConType = "directprint",
                            .Connection = "c",
                            .Host = "10.0.0.5",
                            .HostProtocol = std::move(proto)};
  };
  // Takes the request by value and returns the changed copy, so a row states just its difference
  // from the base request.
  auto with = [](InstallPrnParams p, auto f) {
    f(p);
    return p;
  };
  // The rows show that defaults depend on the protocol: with an empty port and index, raw becomes
  // "9100" and "0", ztraw gets the port but keeps the empty index, and local keeps both empty. A
  // given port such as "9101" is left alone.
  const Case cases[] = {
      {"nothing given", {}, ErrInvalidInputParams, "One or more of the required inputs is/are empty."},
      {"type in other case",
       {.PrnName = "P", .DrvName = "D", .ConType = "NimbraPrint"},
       ErrInvalidInputParams,
       "Connection string is incorrect."},
      {"nimbraprint without connection",
       {.PrnName = "P", .DrvName = "D", .ConType = "nimbraprint"},
       ErrInvalidInputParams,
       "Please specify connection name for nimbra queue."},
      {"serverprint needs nothing more",
       {.PrnName = "\\\\s\\q", .DrvName = "D", .ConType = "serverprint"},
       ErrNone,
       ""},
      {"direct without protocol", direct(""), ErrInvalidInputParams,
       "Please specify host protocol and connection name for direct queue."},
      {"raw fills port and index", direct("raw"), ErrNone, "", "9100", "0"},
      {"raw without host", with(direct("raw"), [](auto& p) { p.Host = ""; }), ErrInvalidInputParams,
       "Host address cannot be empty for physical direct print queues."},
      {"raw community without index", with(direct("raw"), [](auto& p) { p.SNMPCommunity = "public"; }),
       ErrInvalidInputParams, "SNMP community and SNMP device index both has to be set."},
      {"raw index without community", with(direct("raw"), [](auto& p) { p.SNMPDevIdx = "2"; }), ErrInvalidInputParams,
       "SNMP community and SNMP device index both has to be set."},
      {"raw \"00\" counts as set",
       with(direct("raw"), [](auto& p) { p.SNMPCommunity = "public", p.SNMPDevIdx = "00"; }), ErrNone, "", "9100",
       "00"},
      {"ztraw skips the SNMP rules", with(direct("ztraw"), [](auto& p) { p.SNMPCommunity = "public"; }), ErrNone, "",
       "9100", ""},
      {"local needs no host", with(direct("local"), [](auto& p) { p.Host = ""; }), ErrNone, "", "", ""},
      {"lpr needs a queue", direct("lpr"), ErrInvalidInputParams, "Queue name cannot be empty for lpr direct queues."},
      {"given port kept", with(direct("raw"), [](auto& p) { p.HostPort = "9101"; }), ErrNone, "", "9101", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The validator changes the record it is given, so it works on a copy and the constant row
    // stays as written.
    InstallPrnParams p = c.in;
    std::ostringstream out;
    EXPECT_EQ(ValidateInstallPrnCommandInput(p, out), c.want);
    if (c.reason.empty()) {
      // The echo is compared with the record after validation, so it must show the filled-in
      // defaults; one more line end follows the block.
      EXPECT_EQ(out.str(), p.String() + "\n");
      EXPECT_EQ(p.HostPort, c.port);
      EXPECT_EQ(p.SNMPDevIdx, c.devIdx);
    } else {
      // Refused input prints its reason and nothing else, without the echo block.
      EXPECT_EQ(out.str(), c.reason + "\n");
    }
  }
}

TEST(Validation, OtherCommands) {
  // A folder that exists on any machine running the test stands in for the driver and caps files,
  // since the rows need just a path that is there.
  const std::string tmp = fs::temp_directory_path().string();
  struct Case {
    const char* name;
    std::function<ErrCode(std::ostream&)> run;
    ErrCode want;
    std::string out;
  };
  // Two rows pin the path cleaning: "/nope//a.inf" is reported as "/nope/a.inf", and the temporary
  // folder followed by "/./x/..//" is accepted and echoed as the cleaned folder, although no x
  // exists in the path's final form.
  const Case cases[] = {
      {"installdrv without file", [](auto& o) { return ValidateInstallDrvCommandInput("D", "", "x", o); },
       ErrInvalidInputParams, "One or more of the required inputs is/are empty.\n"},
      {"installdrv missing file", [](auto& o) { return ValidateInstallDrvCommandInput("D", "/nope//a.inf", "", o); },
       ErrInvalidInputParams, "stat /nope/a.inf: No such file or directory\n"},
      {"installdrv cleaned path, type not examined",
       [&](auto& o) { return ValidateInstallDrvCommandInput("D", tmp + "/./x/..//", "anything", o); }, ErrNone,
       "Input arguments for installdrv;\n\tDriver Name: D\n\tDriver File: " + CleanPath(tmp) +
           "\n\tConnection Type: anything\n"},
      {"delete bad type", [](auto& o) { return ValidateDeleteCommandInput("P", "local", "", false, o); },
       ErrInvalidInputParams, "connection type string is invalid.\n"},
      {"delete empty", [](auto& o) { return ValidateDeleteCommandInput("", "directprint", "", false, o); },
       ErrInvalidInputParams, "printer name and/or connection type is empty\n"},
      {"delete", [](auto& o) { return ValidateDeleteCommandInput("P", "directprint", "", false, o); }, ErrNone,
       "Input arguments for delete;\n\tPrinter Name: P\n\tConnection Type: directprint\n"},
      {"caps without name", [](auto& o) { return ValidateCapsCommandInput("", "x", "f", o); }, ErrInvalidInputParams,
       "Printer name is not specified\n"},
      {"caps without type", [](auto& o) { return ValidateCapsCommandInput("P", "", "f", o); }, ErrInvalidInputParams,
       "Connection type is not specified\n"},
      {"caps without file", [](auto& o) { return ValidateCapsCommandInput("P", "x", "", o); }, ErrInvalidInputParams,
       "Caps file name is not specified\n"},
      {"caps any type", [&](auto& o) { return ValidateCapsCommandInput("P", "whatever", tmp, o); }, ErrNone,
       "Input arguments for caps;\n\tPrinter Name: P\n\tPrinter options data file: " + CleanPath(tmp) +
           "\n\tPrinter connection type: whatever\n"},
      {"exists empty", [](auto& o) { return ValidateExistsCommandInput("", o); }, ErrInvalidInputParams,
       "Printer name is empty.\n"},
      {"exists", [](auto& o) { return ValidateExistsCommandInput("P", o); }, ErrNone,
       "Input arguments for exists;\n\tPrinter Name: P\n"},
      {"default names itself setdefault", [](auto& o) { return ValidateSetDefaultCommandInput("P", o); }, ErrNone,
       "Input arguments for setdefault;\n\tPrinter Name: P\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    EXPECT_EQ(c.run(out), c.want);
    // The whole output is compared, so an extra or missing line fails as well.
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(Records, EchoBlockAndExitCodes) {
  // An empty record still prints all its labels, and the boolean appears as "false" rather than as
  // an empty value.
  EXPECT_EQ(InstallPrnParams{}.String(),
            "Input arguments for installprn;\n\tPrinter name: \n\tPrinter description: \n\tDriver name: \n"
            "\tDriver file: \n\tPrinter type: \n\tConnection name: \n\tHost: \n\tHost port number: \n"
            "\tHost port protocol: \n\tHost queue name: \n\tHost SNMP community: \n\tHost SNMP device index: \n"
            "\tKeep Advance Features: false\n");
  // Listed in the order of the exit codes, so that the index in the table is the expected number.
  const ErrCode table[] = {ErrNone,
                           ErrInvalidInputParams,
                           ErrPrnExist,
                           ErrDrvInstallFailed,
                           ErrPortInstallFailed,
                           ErrPrnInstallFailed,
                           ErrAdvFeatSetFailed,
                           ErrPrnDelFailed,
                           ErrPortDelFailed,
                           ErrCapsFailed,
                           ErrInvalidCmd,
                           ErrNoAdminAccess,
                           ErrPrnCheckFailed,
                           ErrSetDefaultFailed};
  // Callers outside the process see these numbers, so a renumbered or swapped outcome has to fail
  // here.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(table[i].Num, i);
  EXPECT_EQ(ErrPrnExist.Text(), "A printer already exists with the given printer name.");
  // The same number with another error value is another outcome.
  EXPECT_FALSE((ErrCode{2, kit::Error::New(ErrPrnExist.Text())} == ErrPrnExist));
}

TEST(Names, PathsFoldingAndPorts) {
  struct PathCase {
    std::string in, out;
  };
  // Traced: "a//b/./c/.." drops the empty and "." steps, then ".." takes back c, leaving "a/b". At
  // the root ".." has nothing to take back and vanishes, while leading ".." steps of a relative
  // path stay, so "a/../.." ends as "..".
  for (const auto& c : std::vector<PathCase>{
           {"", "."}, {"a//b/./c/..", "a/b"}, {"/../x/", "/x"}, {"../../a", "../../a"}, {"a/../..", ".."}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
  // The accented letter differs in case too, so folding limited to ASCII would fail here.
  EXPECT_TRUE(EqualFold("Office [Étage](Nimbra)", "office [étage](NIMBRA)"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // the Kelvin sign folds to k
  // Folding changes letters only; a trailing space still makes the names differ.
  EXPECT_FALSE(EqualFold("Office", "Office "));
  for (const char* yes : {"nul", "NUL:", "Nul:"}) EXPECT_TRUE(isPortNameNul(yes)) << yes;
  // The whole name has to match: neither a longer name that begins with "nul" nor one that ends
  // with it counts.
  for (const char* no : {"", "nul::", "nul:x", "null", "pd_nul"}) EXPECT_FALSE(isPortNameNul(no)) << no;
  EXPECT_EQ(constructDPPortName("P", "NUL:"), "NUL:");
  // A connection that isn't a null name has no influence, so this gives the same name as the empty
  // connection below.
  EXPECT_EQ(constructDPPortName("P", "anything"), "pd_P");
  EXPECT_EQ(constructDPPortName("P", ""), "pd_P");
}

// An updater over a temporary install folder holding the test port tool.
struct PortsFixture : ::testing::Test {
  fs::path dir;
  // The stream and the launcher are arguments of the updater's constructor. Members are
  // initialised in the order of declaration, so both must stay above it.
  std::ostringstream out;
  utils::standin::CupsToolLauncher launcher{""};
  Updater u{utils::Tools(launcher, kit::print::winprint::DefaultSpooler(), out)};

  void SetUp() override {
    // The process number and the test name keep tests that run at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same number would bring old ports and logs into
    // the test.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A link under the expected name lets the updater find the built tool in this folder, and a
    // test can swap the tool by replacing the link.
    fs::create_symlink(build_paths::kPortTool, dir / "zt-printer-ports");
    ::setenv("NIMBRA_STANDIN_DIR", (dir / "standin").c_str(), 1);
    ::unsetenv("PRINTER_PORTS_FAIL");
    // Without this the updater would look for the tool and the information file beside the test
    // program.
    u.exeDir = dir.string();
    // Keeps the retry tests from waiting the default ten seconds between attempts.
    u.portDeleteRetryPause = std::chrono::milliseconds(1);
  }
  // The variable is cleared here as well because a failed ASSERT leaves the test early, and the
  // setting would then reach the next test in the process.
  void TearDown() override {
    ::unsetenv("PRINTER_PORTS_FAIL");
    fs::remove_all(dir);
  }
  // Reads the stored records directly instead of asking the updater, so a mistake in its own query
  // can't hide a wrong result.
  std::vector<ws::PortRecord> Ports() { return ws::ReadPorts((dir / "standin" / "spooler").string()).value; }
  // Replaces the port tool with a script that logs its arguments and answers with the given body.
  void ScriptTool(const std::string& body) {
    // The link has to go first: opening it for writing would follow it and overwrite the built
    // tool.
    fs::remove(dir / "zt-printer-ports");
    // Each argument is logged with a '|' after it and each call ends its line, so an empty
    // argument would still show as "||".
    std::ofstream(dir / "zt-printer-ports") << "#!/bin/sh\nprintf '%s|' \"$@\" >>\"$(dirname \"$0\")/calls\"\n"
                                               "echo >>\"$(dirname \"$0\")/calls\"\n"
                                            << body << "\n";
    // The new file isn't executable by itself, and the updater has to start it as a program.
    fs::permissions(dir / "zt-printer-ports", fs::perms(0755));
  }
  // Gives the log of the scripted tool; without a call there is no file and the text is empty.
  std::string Calls() {
    std::ifstream in(dir / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A raw request as it stands after validation, with port and index filled in, since the port
// functions are called here without validating first.
InstallPrnParams Raw(std::string port = "9100") {
  return InstallPrnParams{.PrnName = "P",
                          .Connection = "pd_P",
                          .Host = "10.0.0.5",
                          .HostPort = std::move(port),
                          .HostProtocol = "raw",
                          .SNMPDevIdx = "0"};
}

// Installs the same port twice and then a variant, checking the messages and the stored records
// after each step.
TEST_F(PortsFixture, InstallKeepsAnEqualPortAndReplacesAnother) {
  ASSERT_FALSE(u.installPrinterPort(Raw()));
  ASSERT_EQ(Ports().size(), 1u);
  EXPECT_EQ(Ports()[0].number, 9100);
  out.str("");
  // The second call must stop at the comparison; the message and the two printed lines show that
  // the installed values came back from the tool.
  ASSERT_FALSE(u.installPrinterPort(Raw()));
  EXPECT_TRUE(Contains(out.str(), "Found existing port with exact same settings. No need to install."));
  EXPECT_TRUE(Contains(out.str(), "Requested: pd_P, 10.0.0.5, raw, 9100, , , 0\nInstalled: pd_P, 10.0.0.5, raw, 9100"));
  // A leading zero never matches: the port is deleted and added again.
  out.str("");
  ASSERT_FALSE(u.installPrinterPort(Raw("09100")));
  EXPECT_TRUE(Contains(out.str(), "A port already exists with the same name with different settings."));
  // One record, not two, shows that the old port went before the new one was added. The tool
  // stores "09100" as 9100, so the same request would differ again next time.
  ASSERT_EQ(Ports().size(), 1u);
  EXPECT_EQ(Ports()[0].number, 9100);
  EXPECT_FALSE(fs::exists(dir / "portinfo.json"));
}

// Compares the complete command lines, in which the order of the arguments counts as well.
TEST_F(PortsFixture, AddArgumentsPerProtocol) {
  ScriptTool("exit 1");  // no port exists, every add is taken as done
  auto lpr = Raw();
  // An lpr request with queue and SNMP values brings out each optional group of arguments.
  lpr.HostProtocol = "lpr", lpr.QueueName = "q", lpr.SNMPCommunity = "public", lpr.SNMPDevIdx = "3";
  auto local = InstallPrnParams{.Connection = "NUL:", .HostProtocol = "local"};
  auto zt = Raw();
  zt.HostProtocol = "ztraw", zt.SNMPDevIdx = "";
  // The results are ignored because the script fails the add as well; the log is what is checked.
  for (const auto& p : {lpr, local, zt}) (void)u.installPrinterPort(p);
  const std::string info = (dir / "portinfo.json").string();
  // Each request gives two lines, a get and then an add. The local port has no address or number,
  // and ztraw with an empty index and community has no SNMP arguments.
  EXPECT_EQ(Calls(), "get|-n|pd_P|-j|-d|-f|" + info +
                         "|\nadd|-n|pd_P|-d|-t|lpr|-a|10.0.0.5|-p|9100|-q|q|-c|public|-i|3|\n"
                         "get|-n|NUL:|-j|-d|-f|" +
                         info +
                         "|\nadd|-n|NUL:|-d|-t|local|\n"
                         "get|-n|pd_P|-j|-d|-f|" +
                         info + "|\nadd|-n|pd_P|-d|-t|ztraw|-a|10.0.0.5|-p|9100|\n");
}

// Calls the comparison directly with made-up ports, so no tool runs.
TEST_F(PortsFixture, CompareRules) {
  struct Case {
    const char* name;
    InstallPrnParams want;
    Port have;
    bool same;
  };
  // The installed port that equals Raw(); rows change one side or both from here.
  const Port raw{"pd_P", "10.0.0.5", "raw", 9100, "", "", 0};
  auto with = [](Port p, auto f) {
    f(p);
    return p;
  };
  auto req = [](auto f) {
    auto p = Raw();
    f(p);
    return p;
  };
  // Rows to note: an installed index of 1 differs when no SNMP was requested; a requested "2"
  // equals the number 2; ztraw passes in spite of installed SNMP values; and a local port passes
  // though the requested host "x" isn't installed.
  const Case cases[] = {
      {"equal", Raw(), raw, true},
      {"protocol", Raw(), with(raw, [](Port& p) { p.Protocol = "RAW"; }), false},
      {"name case", Raw(), with(raw, [](Port& p) { p.Name = "PD_P"; }), false},
      {"host", Raw(), with(raw, [](Port& p) { p.Host = "10.0.0.6"; }), false},
      {"leading zero", Raw("09100"), raw, false},
      {"installed snmp not asked for", Raw(), with(raw, [](Port& p) { p.SNMPDevIndex = 1; }), false},
      {"snmp asked and equal", req([](auto& p) { p.SNMPCommunity = "c", p.SNMPDevIdx = "2"; }),
       with(raw, [](Port& p) { p.SNMPCommunity = "c", p.SNMPDevIndex = 2; }), true},
      {"ztraw ignores snmp", req([](auto& p) { p.HostProtocol = "ztraw"; }),
       with(raw, [](Port& p) { p.Protocol = "ztraw", p.SNMPCommunity = "c", p.SNMPDevIndex = 2; }), true},
      {"lpr queue", req([](auto& p) { p.HostProtocol = "lpr", p.QueueName = "a"; }),
       with(raw, [](Port& p) { p.Protocol = "lpr", p.QueueName = "b"; }), false},
      {"local ignores host", InstallPrnParams{.Connection = "nul:", .Host = "x", .HostProtocol = "local"},
       Port{"nul:", "", "local", 0, "", "", 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(u.deepComparePort(c.want, c.have), c.same);
  }
}

// Feeds prepared answers through the whole query, so reading, removing and decoding the
// information file are tested together.
TEST_F(PortsFixture, InformationFileDecoding) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    Port port;
    std::string printed;
  };
  // The first row leaves out the queue and the community and adds an unknown key with an array,
  // which must not count as a value of the wrong kind. The third row fails because "9100" is text,
  // though it looks like a number.
  const Case cases[] = {
      {"keys in any case, unknown ignored",
       R"({"NAME":"pd_P","Host":"h","protocol":"raw","number":9100,"extra":[1],"snmpdeviceindex":2})", true,
       Port{"pd_P", "h", "raw", 9100, "", "", 2}, ""},
      {"missing keys stay empty", R"({"name":"x"})", true, Port{"x", "", "", 0, "", "", 0}, ""},
      {"text for a number",
       R"({"name":"x","number":"9100"})",
       false,
       {},
       "Error interpreting the port info JSON file."},
      {"not JSON", "garbage", false, {}, "Error interpreting the port info JSON file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "answer.json") << c.json;
    // The loop leaves the last argument in the variable, which is the path after -f, and the
    // answer is copied there. The script depends on that path staying last in the get command.
    ScriptTool("for last; do :; done; cp \"$(dirname \"$0\")/answer.json\" \"$last\"");
    out.str("");
    auto r = u.getPortDetails("pd_P");
    EXPECT_EQ(!r.err, c.ok) << r.err.Text();
    if (c.ok) {
      EXPECT_EQ(r.value, c.port);
    }
    // Accepted rows expect the empty text, which is found in any output, so for them this checks
    // nothing.
    EXPECT_TRUE(Contains(out.str(), c.printed));
    // Holds for the refused rows too, since the file is removed before it is decoded.
    EXPECT_FALSE(fs::exists(dir / "portinfo.json"));
  }
  // A failed get leaves no information file behind.
  std::ofstream(dir / "portinfo.json") << "stale";
  ScriptTool("exit 1");
  EXPECT_TRUE(u.getPortDetails("pd_P").err);
  // The file written above must be gone, or its old content would outlast the failed query.
  EXPECT_FALSE(fs::exists(dir / "portinfo.json"));
}

// Goes through the deletion paths in sequence; later steps rely on the port installed at the start
// still being there until it is deleted as an inferred port.
TEST_F(PortsFixture, DeletionRetriesAndKeepsNullPorts) {
  ASSERT_FALSE(u.installPrinterPort(Raw()));
  ::setenv("PRINTER_PORTS_FAIL", "del", 1);
  out.str("");
  // Both names are equal, so the inferred stage is skipped and the three attempts on the own port
  // all fail. That gives two retry messages and an error.
  EXPECT_TRUE(u.deletePrinterPort("pd_P", "pd_P"));
  const std::string o = out.str();
  EXPECT_FALSE(Contains(o, "inferred"));
  EXPECT_TRUE(Contains(o, "Port deletion failed. Retry after 10 seconds. Atttempts left 2\n"));
  EXPECT_TRUE(Contains(o, "Port deletion failed. Retry after 10 seconds. Atttempts left 1\n"));
  EXPECT_FALSE(Contains(o, "Atttempts left 0"));
  ::unsetenv("PRINTER_PORTS_FAIL");

  out.str("");
  // The order is visible in the output: first pd_P is deleted as the inferred port, then the null
  // port is recognised and kept, and the result is success.
  EXPECT_FALSE(u.deletePrinterPort("NUL:", "pd_P"));
  EXPECT_TRUE(Contains(out.str(),
                       "As a safe gaurd, attempt to delete a possible inferred port pd_P.\n"
                       "Deleted inferred port pd_P.\n"));
  EXPECT_TRUE(Contains(out.str(), "Port is a null local port. Not deleting.\n"));
  // The port from the start of the test is gone, which proves that the inferred deletion really
  // ran.
  EXPECT_TRUE(Ports().empty());

  out.str("");
  // The name is built as "pd_P", which no longer exists; the failure shows as a message and
  // doesn't reach the caller.
  u.tryDeletePort("P");
  EXPECT_TRUE(Contains(out.str(), "Inferred port not present or couldn't delete.\n"));
  out.str("");
  EXPECT_FALSE(u.deletePrinterPort("", "nul:"));
  // Compares the last 50 characters, the length of this message with its line end, so output
  // printed before it doesn't matter.
  EXPECT_EQ(out.str().substr(out.str().size() - 50), "Inferred port is a null local port. Not deleting.\n");

  // Without the tool the function returns at its first step, hence the stat error and no output.
  fs::remove(dir / "zt-printer-ports");
  out.str("");
  EXPECT_TRUE(Contains(u.deletePrinterPort("pd_P", "pd_P").Text(), "zt-printer-ports: No such file or directory"));
  EXPECT_EQ(out.str(), "");
}

// Covers the preferred language, the fallback, a script that isn't there and an unknown Windows
// folder.
TEST_F(PortsFixture, PrintScriptLookup) {
  const fs::path scripts = dir / "Windows" / "System32" / "Printing_Admin_Scripts";
  for (const char* lang : {"de-DE", "fr-FR", "en-US"}) {
    fs::create_directories(scripts / lang);
    std::ofstream(scripts / lang / "prncnfg.vbs") << "'";
  }
  // The trailing separator checks that joining the path doesn't double it; the expected paths
  // below have single ones.
  u.windowsDir = [&] { return (dir / "Windows").string() + "/"; };
  // de-DE sorts before en-US, so this passes only because en-US is tried ahead of the search.
  EXPECT_EQ(u.getPrintScript("prncnfg.vbs").value, (scripts / "en-US" / "prncnfg.vbs").string());
  fs::remove_all(scripts / "en-US");
  // With en-US gone, the first match in sorted order is taken, de-DE before fr-FR.
  EXPECT_EQ(u.getPrintScript("prncnfg.vbs").value, (scripts / "de-DE" / "prncnfg.vbs").string());
  auto none = u.getPrintScript("other.vbs");
  // A script that isn't found is no error, just an empty path.
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value, "");
  // An empty folder name acts like an unset variable and brings up the message with the default
  // folder.
  u.windowsDir = [] { return std::string(); };
  out.str("");
  (void)u.getPrintScript("prncnfg.vbs");
  EXPECT_EQ(out.str(), "Couldn't get windows directry from environment. Assuming C:\\Windows\\\n");
}

}  // namespace
}  // namespace printerupdater::updater
