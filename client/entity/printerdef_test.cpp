/*
 * These tests fix how a printer definition is named, compared, printed and read from JSON, and how
 * lists of definitions are combined and compared. Most of them start from one baseline definition,
 * change a field or two and check what the change does to the result. Tables of cases run under
 * SCOPED_TRACE, so a failure names its case. The ComparePrinters test joins the two halves: it
 * sets installed printers against the server's and checks both the resulting lists and the log
 * line that explains the decision.
 */
#include "client/entity/printerdef.hpp"

#include <gtest/gtest.h>

#include "kit/jsonutil/jsonutil.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::entity {
namespace {

// The baseline leaves the driver's file empty and its extras absent (nullopt, not an empty map).
// The equality, text and JSON tests rely on exactly these starting values, so a change here alters
// their expected results.
PrinterDef Nimbra(std::string name, std::string url, std::string description = "") {
  PrinterDef d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  d.Driver = {"Generic PDF", "windows", "amd64", "", {"drv.zip", "abc"}, {}, std::nullopt};
  d.Connection.Type = "nimbraprint";
  d.Connection.Name = std::move(url);
  d.AuthMode = "per-job";
  return d;
}

// Every definition made here has the same connection and driver, so list tests that use it tell
// printers apart by name alone.
PrinterDef Named(std::string name, bool optional = false) {
  PrinterDef d = Nimbra(std::move(name), "https://srv:9164/printers/x");
  d.Optional = optional;
  return d;
}

// The match ignores case and may sit anywhere in the name, as "xDOZEZOMEy" shows. Between the two
// words at most one separator is accepted: "Qorv-Me" matches, while "QORV--ME" with two dashes and
// "Dozezo  Me" with two spaces do not. A line break is no separator.
TEST(PrinterDef, PullPrintPattern) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"QorvMe", true},
      {"Qorv-Me Floor 2", true},
      {"office qorv me", true},
      {"xDOZEZOMEy", true},
      {"Dozezo_me", true},
      {"QORV--ME", false},
      {"Qorv Mx", false},
      {"Dozezo  Me", false},
      {"Qorv\nMe", false},
      {"Office", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterDef d;
    d.Name = c.name;
    EXPECT_EQ(d.IsQorvMeQueue(), c.want);
  }
}

// A non-empty description takes precedence over the name, and the " [srv](Nimbra)" ending and
// outer blanks are dropped: " Office [srv](Nimbra)" gives "Office". Brackets without that ending
// stay, as in "a [b]". The server URL is forced to https and port 9163 becomes 9164, while 8443, a
// missing port and the query are left as they are.
TEST(PrinterDef, NormalisedNameAndServerURL) {
  struct Case {
    const char* name;
    PrinterDef def;
    std::string normalised;
    std::string serverURL;  // empty: an error
  };
  // With another connection type the name is still normalised, but asking for the server URL
  // fails.
  PrinterDef other = Nimbra("Lab [srv](Nimbra)", "\\\\host\\Lab");
  other.Connection.Type = "smb";
  const Case cases[] = {
      {"description wins", Nimbra("q", "https://srv:9164/printers/Office", " Office [srv](Nimbra)"), "Office",
       "https://srv:9164/printers/Office"},
      {"name when no description", Nimbra("Lab [srv](Nimbra)", "http://srv:9163/printers/Lab"), "Lab",
       "https://srv:9164/printers/Lab"},
      {"port 9164 kept", Nimbra("a", "http://srv:9164/printers/a?x=1"), "a", "https://srv:9164/printers/a?x=1"},
      {"no port", Nimbra("a", "http://srv/printers/a"), "a", "https://srv/printers/a"},
      {"other port", Nimbra("a", "http://srv:8443/p"), "a", "https://srv:8443/p"},
      {"other connection type", other, "Lab [srv](Nimbra)", ""},
      {"name that is no URL", Nimbra("a [b]", "http://[srv:9163/a"), "a [b]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.def.NormalisedName(), c.normalised);
    auto url = c.def.GetNimbraPrintServerURL();
    if (c.serverURL.empty()) {
      // ASSERT ends the test here if there is no error, because the next line reads the error's
      // text.
      ASSERT_TRUE(url.err);
      EXPECT_EQ(url.err.Text(), "the printer connection " + c.def.Connection.Name + " is not a Nimbra Print printer");
    } else {
      EXPECT_FALSE(url.err);
      EXPECT_EQ(url.value, c.serverURL);
    }
  }
}

// A difference in name, description, optional flag, zone or install status does not make two
// definitions unequal. A caller that cares about those has to compare them separately.
TEST(PrinterDef, IsEqualsComparesDriverConnectionModeAndLinkOnly) {
  PrinterDef base = Nimbra("a", "https://srv/printers/a", "desc");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(PrinterDef&);
    bool equal;
  };
  const Case cases[] = {
      {"name, description, optional, zone, status",
       [](PrinterDef& d) {
         d.Name = "b";
         d.Description = "other";
         d.Optional = true;
         d.ZoneName = "z";
         d.InstallStatus = "installed";
       },
       true},
      {"absent extras vs empty extras", [](PrinterDef& d) { d.Driver.Extras.emplace(); }, false},
      {"extras value",
       [](PrinterDef& d) {
         d.Driver.Extras = std::map<std::string, std::string>{{"k", "v"}};
       },
       false},
      {"zip digest", [](PrinterDef& d) { d.Driver.Zip.Sha256 = "def"; }, false},
      {"connection number", [](PrinterDef& d) { d.Connection.Number = 1; }, false},
      {"auth mode", [](PrinterDef& d) { d.AuthMode = "per-printer"; }, false},
      {"cloud link", [](PrinterDef& d) { d.CloudPrintLink = "nimbraprint://x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so changes from earlier cases cannot add up.
    PrinterDef changed = base;
    c.change(changed);
    EXPECT_EQ(base.IsEquals(changed), c.equal);
    // Checking both directions matters most for the extras: absent against empty must be unequal
    // whichever side holds the empty map.
    EXPECT_EQ(changed.IsEquals(base), c.equal);
  }
  // Two maps that are both present and empty are equal; only presence against absence counts as a
  // difference.
  PrinterDef bothEmpty = base, otherEmpty = base;
  bothEmpty.Driver.Extras.emplace();
  otherEmpty.Driver.Extras.emplace();
  EXPECT_TRUE(bothEmpty.IsEquals(otherEmpty));
}

TEST(PrinterDef, TextForms) {
  PrinterDef d = Nimbra("Office", "https://srv/printers/Office");
  // The printer's text leaves out the driver's zip, although the baseline sets it, and has no
  // "File:" part while the file name is empty.
  EXPECT_EQ(
      d.String(),
      "Name: Office, Driver: Name: Generic PDF, OS: windows, Connection: https://srv/printers/Office: nimbraprint, "
      "AuthMode: per-job, Cloud: false");
  d.Driver.File = "drv.inf";
  // Setting a cloud link is what turns the "Cloud:" part from false to true.
  d.CloudPrintLink = "link";
  EXPECT_EQ(d.Driver.String(), "Name: Generic PDF, File: drv.inf, OS: windows, Zip: {drv.zip abc}");
  EXPECT_TRUE(d.String().ends_with("Cloud: true"));
  EXPECT_FALSE(d.Driver.HasCapabilitiesFile());
  // The name alone makes the capabilities file count as present; its digest is still empty here.
  d.Driver.Capabilities.Name = "caps.json";
  EXPECT_TRUE(d.Driver.HasCapabilitiesFile());
  EXPECT_TRUE(d.Connection.IsValid());
  EXPECT_FALSE(PrinterConnection{}.IsValid());
}

// Names identify printers in a list, and their case matters: "b" is found where "B" is not. The
// order of the results is checked as well, so it is part of the behaviour that callers see.
TEST(PrinterList, SetOperationsByName) {
  PrinterList list({Named("a"), Named("b", true), Named("c")});
  PrinterDef newB = Named("b");
  newB.Description = "new";
  // Adding a name that is already there drops the old entry and appends the new one, so a, b, c
  // becomes a, c, b rather than keeping b in the middle.
  list.Add(newB);
  EXPECT_EQ(list.Names(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(list.Get("b")->Description, "new");
  EXPECT_FALSE(list.Get("B").has_value());
  EXPECT_TRUE(list.Contains("c"));
  EXPECT_FALSE(list.Contains("C"));

  PrinterList other({Named("c"), Named("d")});
  // Removal goes by name and keeps the order of what is left: a, c, b without c and d gives a, b.
  // The unknown d is ignored.
  EXPECT_EQ(list.Remove(other).Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.Remove(PrinterList{}), list);
  // The argument's printers come first, followed by those of the receiver whose names it lacks: c,
  // d, then a, b.
  EXPECT_EQ(list.Union(other).Names(), (std::vector<std::string>{"c", "d", "a", "b"}));
  PrinterList shared({Named("a")});
  shared.Add([] {
    PrinterDef d = Named("x");
    d.Description = "theirs";
    return d;
  }());
  PrinterList mine({[] {
    PrinterDef d = Named("x");
    d.Description = "mine";
    return d;
  }()});
  // When both lists hold the same name, the argument's definition wins over the receiver's.
  EXPECT_EQ(mine.Union(shared).Get("x")->Description, "theirs");
  EXPECT_EQ(list.Names().size(), 3u);  // nothing above changed the receiver

  // First gives a pointer into the list itself, so a write through it is seen by a later Get. For
  // an empty list it is null and must be checked before use.
  list.First()->Description = "changed in place";
  EXPECT_EQ(list.Get("a")->Description, "changed in place");
  EXPECT_EQ(PrinterList{}.First(), nullptr);
}

// The default is "QorvMe 1" although "Office" stands before it and is required too, so being first
// is not enough. A list of optional printers whose names do not match has no default.
TEST(PrinterList, RequiredOptionalAndDefault) {
  PrinterList allOptional({Named("a", true), Named("b", true)});
  EXPECT_TRUE(allOptional.GetRequiredPrinters().Empty());
  EXPECT_EQ(allOptional.GetOptionalPrinters().Names(), (std::vector<std::string>{"a", "b"}));

  PrinterList list({Named("Office"), Named("QorvMe 1"), Named("qorv-me 2", true)});
  EXPECT_EQ(list.GetRequiredPrinters().Names(), (std::vector<std::string>{"Office", "QorvMe 1"}));
  EXPECT_EQ(list.GetQorvMePrinters().Names(), (std::vector<std::string>{"QorvMe 1", "qorv-me 2"}));
  EXPECT_EQ(list.GetDefaultPrinter()->Name, "QorvMe 1");
  EXPECT_FALSE(allOptional.GetDefaultPrinter().has_value());
}

// The installed list is the receiver and the server's list the argument. A changed printer appears
// in both results under the same name, because the old one is replaced by the new; a printer that
// was never installed appears only in ToInstall.
TEST(PrinterList, ComparePrinters) {
  PrinterDef office = Nimbra("Office [srv](Nimbra)", "https://srv:9164/printers/Office", "Office [srv](Nimbra)");
  PrinterDef officeCloud = office;
  officeCloud.CloudPrintLink = "nimbraprint://link";
  PrinterDef officeCloudRenamed = officeCloud;
  // Only the description differs from the cloud copy, so the name stays equal while the normalised
  // name becomes "Elsewhere". That is enough for the cloud link not to be carried over.
  officeCloudRenamed.Description = "Elsewhere [srv](Nimbra)";
  PrinterDef officeNewDriver = office;
  officeNewDriver.Driver.Name = "New Driver";
  PrinterDef officeOtherLink = officeCloud;
  // A link that the server sends itself is used instead of the installed one.
  officeOtherLink.CloudPrintLink = "nimbraprint://other";
  PrinterDef lab = Nimbra("Lab", "https://srv:9164/printers/Lab");

  struct Case {
    const char* name;
    PrinterList installed, server;
    std::vector<std::string> install, replace;
    std::string installedLink;  // the cloud link of the first printer to install
    const char* logLine;
  };
  const Case cases[] = {
      {"nothing installed",
       {},
       {{office, lab}},
       {office.Name, "Lab"},
       {},
       "",
       "ComparePrinters: found printer needed to be installed because it was not found in the system's cached list "
       "of installed printers"},
      {"identical", {{office, lab}}, {{office, lab}}, {}, {}, "", nullptr},
      {"local printer found that was installed through cloud print",
       {{officeCloud}},
       {{office}},
       {},
       {},
       "",
       "ComparePrinters: discovered local printer with the same attributes as the installed cloud printer, skip "
       "reinstalling."},
      {"cloud link kept, driver updated",
       {{officeCloud}},
       {{officeNewDriver}},
       {office.Name},
       {office.Name},
       "nimbraprint://link",
       "ComparePrinters: discovered local printer with different attributes as the installed cloud printer, keep "
       "cloud link and update."},
      {"normalised names differ",
       {{officeCloudRenamed}},
       {{office}},
       {office.Name},
       {office.Name},
       "",
       "ComparePrinters: found printer to update because the server definition has changed"},
      {"server printer has its own link",
       {{officeCloud}},
       {{officeOtherLink}},
       {office.Name},
       {office.Name},
       "nimbraprint://other",
       "ComparePrinters: found printer to update because the server definition has changed"},
      {"installed printer gone from the server", {{office, lab}}, {{lab}}, {}, {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier lines out, which the check for no lines at all
    // depends on.
    testing_logcapture::LogCapture logs;
    auto got = c.installed.ComparePrinters(c.server);
    EXPECT_EQ(got.ToInstall.Names(), c.install);
    EXPECT_EQ(got.ToReplace.Names(), c.replace);
    // First is null for an empty list, so the link is read only when there is something to
    // install.
    if (!got.ToInstall.Empty()) {
      EXPECT_EQ(got.ToInstall.First()->CloudPrintLink, c.installedLink);
    }
    if (c.logLine) {
      auto line = logs.Find(c.logLine);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, kit::log::DebugLevel);
      EXPECT_EQ(line->Field("printer"), c.server.First()->Name);
    } else {
      // Cases without a decision to explain log nothing. That includes an installed printer the
      // server no longer lists, which is in neither result.
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
}

// Writing emits every key, even for empty values, and turns absent extras into null. Reading
// ignores the case of keys ("Name", "cloudprintlink") and accepts objects in which most keys are
// missing.
TEST(PrinterDefJSON, EveryKeyWrittenAndUserContextServiceFormRead) {
  PrinterDef d = Nimbra("Office", "https://srv/printers/Office");
  EXPECT_EQ(kit::jsonutil::Dump(ToJSON(d)),
            R"({"name":"Office","description":"","driver":{"name":"Generic PDF","os":"windows","arch":"amd64",)"
            R"("file":"","zip":{"name":"drv.zip","sha256":"abc"},"capabilities":{"name":"","sha256":""},)"
            R"("extras":null},"connection":{"type":"nimbraprint","name":"https://srv/printers/Office","host":"",)"
            R"("protocol":"","number":0,"queue":"","snmpCommunity":"","snmpDeviceIndex":0},"optional":false,)"
            R"("zoneName":"","installStatus":"","cloudPrintLink":"","authMode":"per-job"})");

  PrinterList list;
  // Unmarshal returns an error value that is true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(kit::jsonutil::Unmarshal(
      R"([{"Name":"Lab","driver":{"extras":{}},"connection":{"type":"tcp","number":9100},"cloudprintlink":"l"}])",
      list));
  ASSERT_EQ(list.Size(), 1u);
  const PrinterDef& lab = *list.First();
  EXPECT_EQ(lab.Name, "Lab");
  // An empty object is read as a present, empty map, which IsEquals tells apart from null.
  ASSERT_TRUE(lab.Driver.Extras.has_value());
  EXPECT_TRUE(lab.Driver.Extras->empty());
  EXPECT_EQ(lab.Connection.Number, 9100);
  EXPECT_EQ(lab.CloudPrintLink, "l");

  PrinterList roundTrip;
  // The pair covers both forms of extras: d writes null and lab writes an empty object.
  ASSERT_FALSE(kit::jsonutil::Unmarshal(kit::jsonutil::Dump(ToJSON(PrinterList({d, lab}))), roundTrip));
  EXPECT_EQ(roundTrip, PrinterList({d, lab}));
  // A string where a boolean belongs is an error; it is not converted.
  EXPECT_TRUE(kit::jsonutil::Unmarshal(R"([{"optional":"yes"}])", roundTrip));
}

}  // namespace
}  // namespace client::entity
