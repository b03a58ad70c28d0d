/*
 * Tests the deployment when its printers come from a cloud print link and no known server is set:
 * choosing the link, listing printers, taking in a new link and rebuilding state from the saved
 * printer list. The fixture makes the local client fail and swaps the cloud client for a scripted
 * one that records which link was asked for. One test sends events through the queue and has to
 * wait for the loop thread; the others call the deployment directly and check results at once. The
 * fake user context service holds the kept links and printers, and its request log shows what was
 * exchanged.
 */
#include "client/deployservice/fixture_test.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"

namespace client::deployservice {
namespace {

namespace cpl = nimbra::cloudprint::cloudprintlink;
using testrig::Args;
using Note = std::pair<std::string, std::string>;

api::nimbra::Printer printer(const std::string& name, const std::string& description = "") {
  api::nimbra::Printer p;
  p.Name = name;
  p.Description = description;
  p.AuthMode = "per-job";
  return p;
}

// No known server: printers come through cloud print clients scripted per link.
class CloudTest : public testrig::Rig {
 protected:
  CloudTest() {
    knownHost = false;
    collaborators.getLocalClient = [](const kit::Context&, const std::string&, bool) -> kit::Result<nimbra::ClientPtr> {
      return kit::Error::New("no print server on the local network");
    };
    // Can run on the event loop's thread while the test body changes the script, so the shared
    // fields are read under the lock. The link is recorded before the error check, which means
    // asked() also lists attempts that got no client.
    collaborators.getCloudClient = [this](const kit::Context&,
                                          const std::string& link) -> kit::Result<nimbra::ClientPtr> {
      std::lock_guard lock(mu);
      askedLinks.push_back(link);
      if (cloudErr) return cloudErr;
      return nimbra::ClientPtr(std::make_shared<testing_deploytest::ScriptedClient>(cloudPrinters, printersErr));
    };
  }
  void setCloudPrinters(nimbra::nimbraapi::Printers printers) {
    std::lock_guard lock(mu);
    cloudPrinters = std::move(printers);
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked failed
  // but runs on.
  void keepLinks(const cpl::Links& links) { ASSERT_FALSE(ucs->AddCloudPrintLinks(links)); }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu);
    return askedLinks;
  }

  std::mutex mu;
  std::vector<std::string> askedLinks;
  nimbra::nimbraapi::Printers cloudPrinters;
  // Set, it stops a run before there is a client. printersErr instead lets the client be created
  // and goes to it along with the printer list.
  kit::Error cloudErr;
  kit::Error printersErr;
};

class ForcedLinkTest : public CloudTest {
 protected:
  ForcedLinkTest() { forcedLink = testing_deploytest::CloudLink("org-f", "srv-f", "/forced"); }
};

// The print tokens are set by hand after parsing, with a different one per link, so the last check
// can tell which link a stored token belongs to.
TEST_F(CloudTest, DiscoveryUsesTheFirstKeptLinkWithItsPrintToken) {
  auto first = cpl::ParseLink(testing_deploytest::CloudLink("org-1", "srv-1", "/one"));
  auto second = cpl::ParseLink(testing_deploytest::CloudLink("org-2", "srv-2", "/two"));
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  first.value.PrintToken = "print-1";
  second.value.PrintToken = "print-2";
  keepLinks({first.value, second.value});
  cloudPrinters = {printer("Desk A", "North"), printer("Desk B")};

  auto got = deploy->getCloudPrintPrinters();
  ASSERT_FALSE(got.err) << got.err.Text();
  // Exactly one entry: the second link is not tried once the first has answered.
  EXPECT_EQ(asked(), (std::vector<std::string>{first.value.URL}));
  ASSERT_EQ(got.value.Size(), 2u);
  for (const auto& d : got.value) {
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(d.CloudPrintLink, first.value.URL);
    EXPECT_EQ(cpl::GetForPrinter(d.NormalisedName()), first.value.URL);
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test;
    // the rest of the queue name is left open.
    EXPECT_EQ(d.Connection.Name.rfind("https://localhost:9164/printers/Desk", 0), 0u) << d.Connection.Name;
  }
  // The name is built from the server's name and description: "Desk A" with "North" gives "Desk A
  // [North](Nimbra)".
  EXPECT_EQ(got.value.Items()[0].Name, "Desk A [North](Nimbra)");
  EXPECT_EQ(cpl::GetServerLink(second.value.URL)->PrintToken, "print-2") << "every kept link's token is stored";
}

// Each case breaks one step of discovery, in the order the steps happen: no links, unreadable
// links, no client for the link, no printer list from the client. The exact texts matter because
// the first two differ only in their ending.
TEST_F(CloudTest, DiscoveryFailures) {
  enum class Fault { NoLinks, LinksUnreadable, NoCloudClient, PrintersFail };
  struct Case {
    std::string name;
    Fault fault;
    std::string err;
  };
  const Case cases[] = {
      {"no links kept", Fault::NoLinks,
       "failed to get Cloud Print printers, error: no cloud print links from user context"},
      {"links cannot be read", Fault::LinksUnreadable,
       "failed to get Cloud Print printers, error: no cloud print links"},
      {"no cloud client", Fault::NoCloudClient, "failed to get Cloud Print printers: link has expired"},
      {"printer list fails", Fault::PrintersFail, "failed to get Cloud Print printers, error: channel closed"},
  };
  const auto link = cpl::ParseLink(testing_deploytest::CloudLink("org-1", "srv-1")).value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the scripted 500 of the unreadable-links case, which would otherwise still answer in
    // the cases after it. Both error fields are likewise set anew on every pass.
    fake.ClearAnswers();
    keepLinks(c.fault == Fault::NoLinks ? cpl::Links{} : cpl::Links{link});
    cloudErr = c.fault == Fault::NoCloudClient ? kit::Error::New("link has expired") : kit::Error{};
    printersErr = c.fault == Fault::PrintersFail ? kit::Error::New("channel closed") : kit::Error{};
    if (c.fault == Fault::LinksUnreadable) fake.SetAnswer("GET", "/links", testing_fakeucs::TextAnswer(500, "x"));
    EXPECT_EQ(deploy->getCloudPrintPrinters().err.Text(), c.err);
  }
}

TEST_F(ForcedLinkTest, TheForcedLinkWinsOverTheKeptOnes) {
  keepLinks({cpl::ParseLink(testing_deploytest::CloudLink("org-1", "srv-1")).value});
  // Forgets the requests made while storing the link, so the check below sees only what
  // getCloudPrintLink itself asks for.
  fake.ClearRequests();
  auto link = deploy->getCloudPrintLink();
  ASSERT_FALSE(link.err);
  EXPECT_EQ(link.value, forcedLink);
  EXPECT_TRUE(fake.RequestsTo("GET", "/links").empty());
}

TEST_F(CloudTest, AReceivedLinkIsKeptAnnouncedAndDeployed) {
  // Starts the loop that takes events off the queue; without it the event sent below would find no
  // handler.
  deploy->registerEventListeners();
  const std::string link = testing_deploytest::CloudLink("org-1", "srv-1");
  setCloudPrinters({printer("Desk A"), printer("Desk B")});
  ASSERT_TRUE(deploy->collaborators().queue->Send(event::CloudPrintLinkReceived{link}));

  // The handler runs on the loop thread, so the test polls until both notes are there before it
  // reads them.
  ASSERT_TRUE(testrig::eventually([&] { return fake.Notifications().size() >= 2; }));
  auto notes = fake.Notifications();
  EXPECT_EQ(notes[0], (Note{"Fetching your printers", "Invite link received"}));
  EXPECT_EQ(notes[1], (Note{"2 printers installed", " "}));
  ASSERT_EQ(fake.Links().size(), 1u);
  EXPECT_EQ(fake.Links()[0]["url"], link);
  EXPECT_EQ(updater.CallsOf("installprn").size(), 2u) << "installed through the cloud client, the local one failing";
  auto saved = fake.Printers();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["cloudPrintLink"], link);

  // A second link replaces the first and its own run uses it.
  const std::string other = testing_deploytest::CloudLink("org-2", "srv-2", "/other");
  // With no printers on offer the second run has nothing to install, so the notes can grow only
  // from 2 to 3.
  setCloudPrinters({});
  ASSERT_TRUE(deploy->collaborators().queue->Send(event::CloudPrintLinkReceived{other}));
  ASSERT_TRUE(testrig::eventually([&] { return fake.Notifications().size() >= 3; }));
  // The third note alone does not show that the run reached the cloud client, so the recorded link
  // is awaited separately.
  ASSERT_TRUE(testrig::eventually([&] { return !asked().empty() && asked().back() == other; }));
  EXPECT_EQ(fake.Links().size(), 1u);
  EXPECT_EQ(fake.Links()[0]["url"], other);
  EXPECT_EQ(fake.Notifications().size(), 3u) << "a server without printers gives only the fetching note";
}

TEST_F(CloudTest, LinksThatAreRefusedOrCannotBeKept) {
  testing_logcapture::LogCapture logs;
  // Called directly rather than through the queue, so there is no loop thread to wait for.
  deploy->onCloudPrintLinkReceived("https://evil.example/link?token=x");
  EXPECT_EQ(logs.Count("DeployService: failed to parse the cloud print link"), 1u);

  // The next link parses, so its failure comes from saving it. The handler must then stop: no note
  // to the user and no run.
  fake.SetAnswer("POST", "/links", testing_fakeucs::TextAnswer(500, "disk full"));
  const std::string link = testing_deploytest::CloudLink("org-1", "srv-1");
  deploy->onCloudPrintLinkReceived(link);
  auto failed = logs.Find("DeployService: failed to save the cloud print link");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Field("link"), "https://print.nimbraprint.com/link") << "logged without its token";
  EXPECT_TRUE(fake.Notifications().empty());
  EXPECT_TRUE(asked().empty()) << "no run";
}

using CloudDownTest = testrig::ShortBudget<CloudTest>;

// Rebuilds state from five saved printers: S1 to S3 share a stored link, U1 has a link that was
// never stored, and L1 has none.
TEST_F(CloudDownTest, StateReloadHandsEachLinkOnOnce) {
  auto shared = cpl::ParseLink(testing_deploytest::CloudLink("org-1", "srv-1", "/shared")).value;
  shared.PrintToken = "pt";
  // Saved printers carry only the link's URL. The token "pt" expected further down can therefore
  // come only from this store.
  cpl::StoreServerLink(shared);
  const std::string unknown = "https://print.nimbraprint.com/never-stored?token=x";
  std::vector<entity::PrinterDef> defs;
  for (const char* name : {"S1", "S2", "S3", "U1", "L1"}) {
    entity::PrinterDef d;
    d.Name = std::string(name) + " [x](Nimbra)";
    d.Description = d.Name;
    d.Connection = {"nimbraprint", "https://localhost:9164/printers/x"};
    d.AuthMode = name[0] == 'L' ? "standalone-none" : "per-printer";
    // The first letter picks the link: "S2" gets the shared URL, "U1" the unknown one and "L1" an
    // empty string.
    d.CloudPrintLink = name[0] == 'S' ? shared.URL : name[0] == 'U' ? unknown : "";
    defs.push_back(d);
  }
  ASSERT_FALSE(ucs->SaveInstalledPrinters(entity::PrinterList(defs)));
  keepLinks({});

  fake.ClearRequests();
  ASSERT_FALSE(deploy->updatePrinterCache(true));
  EXPECT_TRUE(fake.RequestsTo("POST", "/links").empty()) << "load-only hands nothing on";
  // The link is looked up by the short name: "U1 [x](Nimbra)" was saved, "U1" is asked for.
  EXPECT_EQ(cpl::GetForPrinter("U1"), unknown) << "the printer keeps its link";
  EXPECT_EQ(nimbra::nimbraapi::GetPrinterAuthMode("L1").String(), "standalone-none");

  ASSERT_FALSE(deploy->updatePrinterCache(false));
  ASSERT_EQ(fake.RequestsTo("POST", "/links").size(), 1u);
  ASSERT_EQ(fake.Links().size(), 1u) << "three printers of one link hand it on once; an unknown link not at all";
  EXPECT_EQ(fake.Links()[0]["printToken"], "pt");
  // One reload from the load-only call and one from the full call, both counted since
  // ClearRequests.
  EXPECT_EQ(fake.RequestsTo("GET", "/links").size(), 2u) << "the kept links are reloaded every time";

  // An empty list sends nothing and still reloads the links.
  ASSERT_FALSE(ucs->SaveInstalledPrinters({}));
  fake.ClearRequests();
  ASSERT_FALSE(deploy->updatePrinterCache(false));
  EXPECT_TRUE(fake.RequestsTo("POST", "/links").empty());
  EXPECT_EQ(fake.RequestsTo("GET", "/links").size(), 1u);

  fake.Down();
  // Only the start of the text is compared, since the rest depends on how the connection fails.
  EXPECT_EQ(deploy->updatePrinterCache(true).Text().rfind("failed to verify installed print queues: ", 0), 0u);
}

}  // namespace
}  // namespace client::deployservice
