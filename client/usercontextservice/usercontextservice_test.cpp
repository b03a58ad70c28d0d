/*
 * Drives DefaultUserContextService over real HTTP against FakeUCS, which records requests and
 * gives scripted answers or those of its own routes. A table of calls pins the exact request and
 * the resulting text of the API methods; other tests cover retries, back-off, oversized or deeply
 * nested answers, and the Start and Stop sequences. Launching is replaced through Options, so a
 * launch usually just brings the fake's port up. What a call hides from its caller is read from
 * LogCapture, which has to exist before the code that logs.
 */
#include "client/usercontextservice/usercontextservice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/usercontextservice/answer.hpp"
#include "client/usercontextservice/retry.hpp"
#include "kit/base/io.hpp"
#include "kit/httputils/answer.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/fakeucs/clientoptions.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/httptest/liar.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/process/process.hpp"

namespace client::usercontextservice {
namespace {

using nlohmann::json;
using testing_fakeucs::Answer;
using testing_fakeucs::FakeUCS;
using testing_fakeucs::JSONAnswer;
using testing_fakeucs::TestToken;
using testing_fakeucs::TextAnswer;

// The budget covers all attempts of one API call, and the start-up wait gets five times as much:
// with the default of 5 s, Start may wait 25 s in one pass.
Options FastOptions(const FakeUCS& fake, kit::Duration budget = std::chrono::seconds(5)) {
  return testing_fakeucs::FastClientOptions(fake, budget);
}

// Folds an error and a value into one string, so that a single comparison checks both. When there
// is an error the value is dropped; a test that needs both has to append the value itself, as the
// runCommand lambda does.
std::string Outcome(const kit::Error& err, const std::string& ok) { return err ? "err: " + err.Text() : "ok: " + ok; }

entity::PrinterList OnePrinter() {
  entity::PrinterDef p;
  p.Name = "Office";
  p.Connection.Type = "nimbraprint";
  p.Connection.Name = "https://print.example:9164/printers/Office";
  return entity::PrinterList({p});
}

// The values are given by position and must follow the field order of Link: URL, Hostname,
// ShareToken, PrintToken, OrgID, ServerID, as linkJSON in CallTable spells them out.
Link OneLink() { return Link{"nimbraprint://x", "print.example", "share", "ptok", "org", "srv-1"}; }

// One row of the call table: run makes the call, and the other fields say what the fake must have
// received and what it answers. This is a separate type from the private Call declared inside
// DefaultUserContextService.
struct Call {
  const char* name;
  std::function<std::string(DefaultUserContextService&)> run;
  // method and path serve twice: they select the route the answer is scripted for, and they are
  // compared with the recorded request. query is the raw, still escaped text without the question
  // mark.
  std::string method, path, query;
  // The exact body sent ("" for none) and its Content-Type ("" for no header).
  std::string body, contentType;
  Answer answer;
  // Text from Outcome or the row's own lambda. Ending in ": " makes it a prefix to match instead
  // of the whole text, and PORT in it stands for the fake's port.
  std::string want;
};

// Builds one lambda for each API method, with fixed arguments, and combines them with several
// answers. Two tests walk the rows, and NestedAnswersAreRefusedOnEveryRoute picks some of them by
// name, so renaming a row or adding one that ends in " undecodable" changes what that test runs
// and the count it expects.
std::vector<Call> CallTable() {
  auto clientInfo = [](DefaultUserContextService& c) {
    auto r = c.GetClientInfo();
    return Outcome(r.err, r.value.String());
  };
  // The address holds "&", "=" and a space of its own, to show that it travels as one escaped
  // query value: "&x=a b" becomes "%26x%3Da+b" in openQuery.
  auto openPrompt = [](DefaultUserContextService& c) {
    return Outcome(c.OpenAuthPrompt("http://127.0.0.1:9166/app?error=invalid-credentials&x=a b"), "");
  };
  auto closePrompt = [](DefaultUserContextService& c) { return Outcome(c.CloseAuthPrompt(), ""); };
  auto notify = [](DefaultUserContextService& c) { return Outcome(c.Notify("Printers", "2 installed"), ""); };
  // Empty texts are sent as a single space each, as the "Notify blanks" row expects in the body.
  auto notifyBlank = [](DefaultUserContextService& c) { return Outcome(c.Notify("", ""), ""); };
  // The key already contains "%20" and must arrive exactly so. Unlike the address of
  // OpenAuthPrompt it is put in the query as given; escaping it again would turn "%20" into
  // "%2520". The found flag is printed too, since an empty token can be either found or missing.
  auto getToken = [](DefaultUserContextService& c) {
    auto t = c.GetToken("https://print.example:9164/printers/a%20b");
    return "ok: " + t.token + (t.found ? " found" : " missing");
  };
  auto saveToken = [](DefaultUserContextService& c) { return Outcome(c.SaveToken("zentrelAuthUsername", "ann"), ""); };
  auto removeToken = [](DefaultUserContextService& c) { return Outcome(c.RemoveToken("k1"), ""); };
  auto getPrinters = [](DefaultUserContextService& c) {
    auto r = c.GetInstalledPrinters();
    return Outcome(r.err, kit::Sprintf("%v", r.value.Names()));
  };
  auto savePrinters = [](DefaultUserContextService& c) { return Outcome(c.SaveInstalledPrinters(OnePrinter()), ""); };
  auto saveNoPrinters = [](DefaultUserContextService& c) { return Outcome(c.SaveInstalledPrinters({}), ""); };
  // Each link adds "ServerID/PrintToken" and a space, so one link gives "srv-1/pt " with the space
  // at the end. No links would leave the text empty.
  auto getLinks = [](DefaultUserContextService& c) {
    auto r = c.GetCloudPrintLinks();
    std::string ids;
    for (const auto& l : r.value) ids += l.ServerID + "/" + l.PrintToken + " ";
    return Outcome(r.err, ids);
  };
  auto addLinks = [](DefaultUserContextService& c) { return Outcome(c.AddCloudPrintLinks({OneLink()}), ""); };
  auto openURL = [](DefaultUserContextService& c) {
    return Outcome(c.OpenURLFromBrowser("https://example.com/a?b=c&d"), "");
  };
  // The code is appended after Outcome because RunCommand returns an error and a value together:
  // exit code 2 gives the error text and code=2. The argument with a space in it must stay one
  // element of the args array.
  auto runCommand = [](DefaultUserContextService& c) {
    auto r = c.RunCommand("zt-printer-updater.exe", {"exists", "-name", "Office 2"}, 5);
    return Outcome(r.err, "") + kit::Sprintf(" code=%d", r.value);
  };
  auto updateConfig = [](DefaultUserContextService& c) { return Outcome(c.UpdateConfig(config::DefaultConfig()), ""); };

  // The first key is in capitals to check that keys are matched without regard to case. No user
  // type is sent, which is why infoText says DomainJoined: false.
  const std::string info =
      R"({"LOGGEDINUSER":{"username":"ann"},"machine":{"hostname":"desk-1","os":{"name":"windows","arch":"amd64"},"ipAddresses":["10.0.0.5","10.0.0.6"]}})";
  const std::string infoText =
      "LoggedInUser:ann (DomainJoined: false), Hostname: desk-1, OS: windows (amd64), "
      "IPAddresses: [10.0.0.5 10.0.0.6]";
  // Produced by the entity's own serialiser, so the printer rows check the surrounding
  // {"printers":...} object and the route, while the printer's own fields are taken as that
  // serialiser writes them.
  const std::string printerJSON = kit::jsonutil::Dump(entity::ToJSON(OnePrinter()));
  // The spelling of the keys is part of what is checked, since request bodies are compared as
  // text. The answer in the "GetCloudPrintLinks 200" row uses other spellings, such as "url" and
  // "serverID", and is still read.
  const std::string linkJSON =
      R"([{"URL":"nimbraprint://x","Hostname":"print.example","ShareToken":"share","PrintToken":"ptok","OrgID":"org","ServerID":"srv-1"}])";
  // fullsize=false is added by the client, as the caller gives just the address. The parameters
  // are compared as text, so their order matters.
  const std::string openQuery =
      "fullsize=false&url=http%3A%2F%2F127.0.0.1%3A9166%2Fapp%3Ferror%3Dinvalid-credentials%26x%3Da+b";
  // The error text of the 409 row quotes the full address, whose port is known only once the fake
  // runs.
  const std::string openURLText =
      "http://127.0.0.1:PORT/open-authprompt?" + openQuery;  // PORT is filled in by the test
  // The rows expect this type on requests that carry a JSON body, except SaveToken's, where the
  // header must be absent.
  const char* kJSONType = "application/json";
  // Success is an exact status for some calls: SaveToken fails on 200 because it wants 201, while
  // CloseAuthPrompt takes even a 500 as success. Error texts quote the body of a text answer, and
  // TextAnswer ends it with a newline, so "disk" is expected as "disk\n"; a body of another type
  // or without one is quoted as "none". RunCommand differs: it reads the JSON whatever the status
  // or type, so that a 500 with exit code -1 still gives its message.
  return {
      {"GetClientInfo 200", clientInfo, "GET", "/client-info", "", "", "", Answer{200, info, "application/json"},
       "ok: " + infoText},
      {"GetClientInfo 401", clientInfo, "GET", "/client-info", "", "", "", TextAnswer(401, "invalid token"),
       "err: " + ErrUnauthorised.Text()},
      {"GetClientInfo 500", clientInfo, "GET", "/client-info", "", "", "",
       TextAnswer(500, "failed to get client info. error: boom"),
       "err: received non-200 response code: 500 with response: failed to get client info. error: boom\n"},
      {"GetClientInfo undecodable", clientInfo, "GET", "/client-info", "", "", "", Answer{200, "{", kJSONType},
       "err: failed to unmarshal ClientInfo: failed to unmarshal body onto JSON: "},
      {"OpenAuthPrompt 200", openPrompt, "GET", "/open-authprompt", openQuery, "", "", Answer{200, "", ""}, "ok: "},
      {"OpenAuthPrompt 409", openPrompt, "GET", "/open-authprompt", openQuery, "", "",
       TextAnswer(409, "the dialog window is already open"),
       "err: failed to open authentication dialog with status code=409 for url='" + openURLText +
           "' with response: the dialog window is already open\n"},
      {"CloseAuthPrompt 200", closePrompt, "POST", "/close-authprompt", "", "", "", Answer{200, "", ""}, "ok: "},
      {"CloseAuthPrompt any status", closePrompt, "POST", "/close-authprompt", "", "", "", TextAnswer(500, "x"),
       "ok: "},
      {"Notify 200", notify, "POST", "/notify", "", R"({"title":"Printers","message":"2 installed"})", kJSONType,
       Answer{200, "", ""}, "ok: "},
      {"Notify blanks", notifyBlank, "POST", "/notify", "", R"({"title":" ","message":" "})", kJSONType,
       Answer{200, "", ""}, "ok: "},
      {"Notify 500", notify, "POST", "/notify", "", R"({"title":"Printers","message":"2 installed"})", kJSONType,
       TextAnswer(500, "failed to show notification, error toast"),
       "err: failed to send notification,status code=500 with response: failed to show notification, error toast\n"},
      {"GetToken 200", getToken, "GET", "/token", "key=https://print.example:9164/printers/a%20b", "", "",
       JSONAnswer(200, json{{"token", "tok-1"}}), "ok: tok-1 found"},
      {"GetToken 200 empty token", getToken, "GET", "/token", "key=https://print.example:9164/printers/a%20b", "", "",
       JSONAnswer(200, json{{"token", ""}}), "ok:  found"},
      {"GetToken 404", getToken, "GET", "/token", "key=https://print.example:9164/printers/a%20b", "", "",
       TextAnswer(404, "token with key='x' not found"), "ok:  missing"},
      {"GetToken 500", getToken, "GET", "/token", "key=https://print.example:9164/printers/a%20b", "", "",
       TextAnswer(500, "x"), "ok:  missing"},
      {"GetToken undecodable", getToken, "GET", "/token", "key=https://print.example:9164/printers/a%20b", "", "",
       Answer{200, "[", kJSONType}, "ok:  missing"},
      {"SaveToken 201", saveToken, "POST", "/token", "", R"({"token":"ann","key":"zentrelAuthUsername"})", "",
       Answer{201, "", ""}, "ok: "},
      {"SaveToken 200 is not success", saveToken, "POST", "/token", "",
       R"({"token":"ann","key":"zentrelAuthUsername"})", "", Answer{200, "", ""},
       "err: server returned unexpected status 200 with response: none"},
      {"RemoveToken 200", removeToken, "DELETE", "/token", "", R"({"key":"k1"})", kJSONType, Answer{200, "", ""},
       "ok: "},
      {"RemoveToken 400", removeToken, "DELETE", "/token", "", R"({"key":"k1"})", kJSONType, TextAnswer(400, "bad"),
       "err: server returned non-ok status 400 with response: bad\n"},
      {"GetInstalledPrinters 200", getPrinters, "GET", "/printers", "", "", "",
       Answer{200, R"({"printers":)" + printerJSON + "}", kJSONType}, "ok: [Office]"},
      {"GetInstalledPrinters 500", getPrinters, "GET", "/printers", "", "", "", TextAnswer(500, "disk"),
       "err: received a non-200 response status code: 500 with response: disk\n"},
      {"GetInstalledPrinters undecodable", getPrinters, "GET", "/printers", "", "", "",
       Answer{200, R"({"printers":7})", kJSONType}, "err: failed to unmarshal getPrintersResponse: "},
      {"SaveInstalledPrinters 201", savePrinters, "POST", "/printers", "", R"({"printers":)" + printerJSON + "}",
       kJSONType, Answer{201, "", ""}, "ok: "},
      {"SaveInstalledPrinters none", saveNoPrinters, "POST", "/printers", "", R"({"printers":[]})", kJSONType,
       Answer{201, "", ""}, "ok: "},
      {"SaveInstalledPrinters 400", saveNoPrinters, "POST", "/printers", "", R"({"printers":[]})", kJSONType,
       TextAnswer(400, "request body's 'printers' cannot be empty"),
       "err: received a non-201 response code: 400, with response: request body's 'printers' cannot be empty\n"},
      {"GetCloudPrintLinks 200", getLinks, "GET", "/links", "", "", "",
       Answer{200, R"({"links":[{"url":"u","serverID":"srv-1","printToken":"pt"}]})", kJSONType}, "ok: srv-1/pt "},
      {"GetCloudPrintLinks 500", getLinks, "GET", "/links", "", "", "", TextAnswer(500, "x"),
       "err: received a non-200 response status code: 500 with response: x\n"},
      {"GetCloudPrintLinks undecodable", getLinks, "GET", "/links", "", "", "", Answer{200, "nope", kJSONType},
       "err: failed to unmarshal getPrintersResponse, error: failed to unmarshal body onto JSON: "},
      {"AddCloudPrintLinks 201", addLinks, "POST", "/links", "", R"({"links":)" + linkJSON + "}", kJSONType,
       Answer{201, "", ""}, "ok: "},
      {"AddCloudPrintLinks 500", addLinks, "POST", "/links", "", R"({"links":)" + linkJSON + "}", kJSONType,
       Answer{500, R"({"e":1})", "application/json"},
       "err: received a non-201 response code, error: 500 with response: none"},
      {"OpenURLFromBrowser 200", openURL, "POST", "/open-url-from-browser",
       "url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d", "", "", Answer{200, "", ""}, "ok: "},
      {"OpenURLFromBrowser 400", openURL, "POST", "/open-url-from-browser",
       "url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d", "", "", TextAnswer(400, "bad url"),
       "err: failed to open url=\"https://example.com/a?b=c&d\" from browser. status=400, error=\"bad url\n\""},
      {"RunCommand exit 0", runCommand, "POST", "/run-command", "",
       R"({"cmd-name":"zt-printer-updater.exe","args":["exists","-name","Office 2"],"timeout-mins":5})", kJSONType,
       Answer{200, R"({"exit-code":0,"message":"ok"})", ""}, "ok:  code=0"},
      {"RunCommand exit 2", runCommand, "POST", "/run-command", "",
       R"({"cmd-name":"zt-printer-updater.exe","args":["exists","-name","Office 2"],"timeout-mins":5})", kJSONType,
       Answer{200, R"({"exit-code":2,"message":"exists"})", ""}, "err: command failed with message: \"exists\" code=2"},
      {"RunCommand timed out", runCommand, "POST", "/run-command", "",
       R"({"cmd-name":"zt-printer-updater.exe","args":["exists","-name","Office 2"],"timeout-mins":5})", kJSONType,
       Answer{500, R"({"exit-code":-1,"message":"runCommand failed with error command execution timed out"})", ""},
       "err: command failed with message: \"runCommand failed with error command execution timed out\" code=-1"},
      {"RunCommand text answer", runCommand, "POST", "/run-command", "",
       R"({"cmd-name":"zt-printer-updater.exe","args":["exists","-name","Office 2"],"timeout-mins":5})", kJSONType,
       TextAnswer(400, "runCommand request is missing required field 'cmd-name'. req: {}"),
       "err: server returned a 500 but we failed to unmarshal response body: failed to unmarshal body onto JSON: "},
      {"UpdateConfig 404", updateConfig, "POST", "/update-config", "",
       R"({"ForceCloudPrintLink":"","KnownHostBaseURL":"","StrictSSLCheckingEnabled":false,"UseStandardDriverPath":true,"CloudPrint":{"DisableHost":false,"DisableTURN":false,"DisableSTUN":false}})",
       kJSONType, TextAnswer(404, "404 page not found"),
       "err: received a non-200 response code: 404 with response: 404 page not found\n"},
  };
}

// Each test gets a new fake, so scripted answers, stored tokens and recorded requests do not carry
// over. As a member of the fixture it also outlives the clients and threads that the test bodies
// create.
class UserContextServiceTest : public ::testing::Test {
 protected:
  FakeUCS fake_;
};

// One client serves all rows, so a row also shows that the ones before it left nothing behind that
// changes a request.
TEST_F(UserContextServiceTest, EveryCallRequestAndAnswer) {
  DefaultUserContextService client(FastOptions(fake_));
  // A copy, because want is changed below when it contains PORT.
  for (auto c : CallTable()) {
    SCOPED_TRACE(c.name);
    auto port = c.want.find("PORT");
    if (port != std::string::npos) c.want.replace(port, 4, std::to_string(fake_.Port()));
    // Without this, reqs would also hold the requests of the earlier rows and the count of one
    // would fail.
    fake_.ClearRequests();
    fake_.Script(c.method, c.path, c.answer);
    std::string got = c.run(client);
    // Decoder messages after the call's own text are the JSON library's.
    if (c.want.ends_with(": ")) {
      // The plain "ok: " rows end up here as well. A prefix is enough for them: their lambdas give
      // either "ok: " with nothing after it or a text that starts with "err: ".
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    auto reqs = fake_.Requests();
    // None of the table's statuses, from 200 up to 500, may cause a second attempt. Stopping here
    // on failure also protects the access to reqs[0].
    ASSERT_EQ(reqs.size(), 1u) << "one attempt for a final answer";
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Content-Type"), c.contentType);
    // Comparing the list of values, not just the first one, also catches a header that was sent
    // twice.
    EXPECT_EQ(r.header.Values("Authorization"), std::vector<std::string>{"Bearer " + std::string(TestToken)});
  }
}

// Every call that reads JSON, answered with nesting as deep as the answer cap
// allows, fails on the nesting and holds no more than the answer.
TEST_F(UserContextServiceTest, NestedAnswersAreRefusedOnEveryRoute) {
  DefaultUserContextService client(FastOptions(fake_));
  // Opening brackets alone, as many as the largest accepted answer has bytes: the size check lets
  // it through, so the limit on nesting has to refuse it. A reader that built a value for each
  // level would need far more memory than the text itself.
  const std::string nested(kit::httputils::MaxAnswerBytes, '[');
  size_t calls = 0;
  for (auto c : CallTable()) {
    std::string_view name = c.name;
    // The four " undecodable" rows stand for the calls that read JSON with a decoder error of
    // their own; RunCommand has no row of that name and is picked by its success row.
    if (!name.ends_with(" undecodable") && name != "RunCommand exit 0") continue;
    SCOPED_TRACE(c.name);
    ++calls;
    // Made anew for each row, so that a message logged for an earlier call cannot satisfy the
    // search below.
    testing_logcapture::LogCapture logs;
    fake_.Script(c.method, c.path, Answer{200, nested, "application/json"});
    // Peak memory never falls, so the difference is what this call added on top of the highest use
    // so far in the process.
    int64_t before = testing::process::PeakRSSKiB();
    std::string got = c.run(client);
    int64_t grown = testing::process::PeakRSSKiB() - before;
    // GetToken logs the failure and reports no token.
    std::string seen = got + logs.AllText();
    EXPECT_NE(seen.find("nested deeper than 64 levels"), std::string::npos) << got;
    // Sanitizer allocators keep extra memory of their own, which would make the bound meaningless.
    // Otherwise the limit is 32 * 1024 KiB, that is 32 MiB.
    if (!testing::process::SanitizerAllocator()) {
      EXPECT_LT(grown, 32 * 1024) << "peak resident memory grew by " << grown << " KiB";
    }
  }
  // Four " undecodable" rows and one of RunCommand. The count keeps the test from passing with
  // nothing run after rows are renamed.
  EXPECT_EQ(calls, 5u);
}

// The fake's own routes answer as the service does, so the calls meet them end to end.
TEST_F(UserContextServiceTest, RoundTripsThroughTheFakeStores) {
  DefaultUserContextService client(FastOptions(fake_));
  // The key is given percent-encoded and is found in the store in its decoded form. Reading it
  // back with the same encoded key must reach the same entry.
  ASSERT_FALSE(client.SaveToken("https%3A%2F%2Fp%3A9164%2Fprinters%2Fa", "tok"));
  EXPECT_EQ(fake_.Tokens().at("https://p:9164/printers/a"), "tok");
  auto got = client.GetToken("https%3A%2F%2Fp%3A9164%2Fprinters%2Fa");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.token, "tok");
  EXPECT_FALSE(client.GetToken("absent").found);

  ASSERT_FALSE(client.SaveInstalledPrinters(OnePrinter()));
  auto printers = client.GetInstalledPrinters();
  ASSERT_FALSE(printers.err) << printers.err.Text();
  EXPECT_EQ(printers.value.Names(), std::vector<std::string>{"Office"});

  ASSERT_FALSE(client.AddCloudPrintLinks({OneLink()}));
  // The client sends this field as "ServerID", while the store shows it as "serverID". Comparing
  // the link read back with OneLink() then checks that no field was lost on the way.
  EXPECT_EQ(fake_.Links()[0]["serverID"], "srv-1");
  auto links = client.GetCloudPrintLinks();
  ASSERT_FALSE(links.err) << links.err.Text();
  ASSERT_EQ(links.value.size(), 1u);
  EXPECT_EQ(links.value[0], OneLink());

  ASSERT_FALSE(client.Notify("t", "m"));
  EXPECT_EQ(fake_.Notifications().back(), std::make_pair(std::string("t"), std::string("m")));
  // Here the key is given decoded and still removes the token that was saved under the encoded
  // one. The store being empty afterwards also shows that asking for "absent" created nothing.
  EXPECT_FALSE(client.RemoveToken("https://p:9164/printers/a"));
  EXPECT_TRUE(fake_.Tokens().empty());
  // With nothing scripted the fake reports exit code 0. A failed call would give -1, so 0 does
  // tell success.
  EXPECT_EQ(client.RunCommand("x", {}, 1).value, 0);
}

// Nothing is scripted: the fake itself compares the bearer token and refuses this one. The 401 is
// a final answer, hence the single request, and the caller gets ErrUnauthorised itself, not a text
// that quotes the body.
TEST_F(UserContextServiceTest, WrongMasterTokenIsRefusedWithoutRetry) {
  auto o = FastOptions(fake_);
  o.masterToken = [] { return std::string("another-token"); };
  DefaultUserContextService client(o);
  EXPECT_EQ(client.GetClientInfo().err, ErrUnauthorised);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(UserContextServiceTest, RedirectsThatReachUsAreRetried) {
  DefaultUserContextService client(FastOptions(fake_));
  // A 3xx without Location is not followed, so the client sees it.
  fake_.Script("GET", "/client-info", Answer{300, "", ""});
  // Each scripted answer is used once and in order: the first attempt sees 300, the second 304,
  // and the third reaches the fake's own route, which gives the information for "ann". That makes
  // the three requests expected below.
  fake_.Script("GET", "/client-info", Answer{304, "", ""});
  auto info = client.GetClientInfo();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.LoggedInUser.Username, "ann");
  EXPECT_EQ(fake_.RequestsTo("GET", "/client-info").size(), 3u);
}

// With the port closed there is never a status, so each attempt counts as a transport failure and
// is repeated until the budget is used up. The caller gets the time-out, and the cause of each
// failed attempt is found in the log.
TEST_F(UserContextServiceTest, TransportFailuresRetryUntilTheBudget) {
  testing_logcapture::LogCapture logs;
  fake_.Down();
  // Room for a second refused connect on a busy machine.
  DefaultUserContextService client(FastOptions(fake_, std::chrono::milliseconds(500)));
  kit::Error err = client.SaveToken("k", "v");
  EXPECT_EQ(err.Text(), "request failed with an error: HTTPRetryClient: request timed out");
  // The sentinel has to stay reachable through the added text, so that callers can test for it
  // without comparing strings.
  EXPECT_TRUE(err.Is(kit::httputils::ErrRequestTimedOut));
  // One line is logged for each failed attempt, so two lines prove that there was a retry. The
  // number has no upper bound here, as it depends on how quickly the attempts fail.
  EXPECT_GE(logs.Count("request failed"), 2u);
  auto first = logs.Find("request failed");
  ASSERT_TRUE(first);
  // Attempts are counted from 1 in the log, while BackoffDelay counts them from 0.
  EXPECT_EQ(first->Field("attempts"), "1");
  EXPECT_NE(first->error.find("connect"), std::string::npos) << first->error;

  // GetToken turns the failure into a missing token.
  EXPECT_FALSE(client.GetToken("k").found);
  EXPECT_TRUE(logs.Find("GetToken: failed to get token"));
}

TEST(RetryRuleTest, Classification) {
  struct Case {
    int status;
    bool retried;
  };
  // The values sit on both sides of each limit: 199 and 200, 299 and 300, 399 and 400. 429 and 503
  // are included because they are often treated as temporary; here they are final like the other
  // statuses from 400 up.
  const Case cases[] = {{100, true},  {199, true},  {200, false}, {201, false}, {299, false},
                        {300, true},  {302, true},  {399, true},  {400, false}, {401, false},
                        {404, false}, {422, false}, {429, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ShouldRetryStatus(c.status), c.retried);
  }
}

TEST(RetryRuleTest, BackoffBounds) {
  using std::chrono::milliseconds;
  struct Case {
    int attempt;
    milliseconds low, high;
  };
  // low is the delay with jitter 0 and high the one with 299: attempt 2 gives 1000 * 4 = 4000 and
  // 1299 * 4 = 5196 ms. Attempt 5 would give at least 32000 ms and is cut to 30000, so both ends
  // are equal from there on. The attempts 63 and 100000 would leave the range of a 64-bit shift if
  // the cap were not applied first, and -3 must behave like 0.
  const Case cases[] = {
      {-3, milliseconds(1000), milliseconds(1299)},   {0, milliseconds(1000), milliseconds(1299)},
      {1, milliseconds(2000), milliseconds(2598)},    {2, milliseconds(4000), milliseconds(5196)},
      {3, milliseconds(8000), milliseconds(10392)},   {4, milliseconds(16000), milliseconds(20784)},
      {5, milliseconds(30000), milliseconds(30000)},  {6, milliseconds(30000), milliseconds(30000)},
      {63, milliseconds(30000), milliseconds(30000)}, {100000, milliseconds(30000), milliseconds(30000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(BackoffDelay(c.attempt, 0), c.low);
    EXPECT_EQ(BackoffDelay(c.attempt, 299), c.high);
  }
  // A seeded generator repeats itself and stays inside the bounds.
  Backoff a(42), b(42);
  bool varied = false;
  kit::Duration first = a.Delay(0);
  // The result is not needed, but the draw is: a has drawn once already, and without this call b
  // would lag one value behind in the loop.
  b.Delay(0);
  for (int i = 0; i < 500; i++) {
    kit::Duration d = a.Delay(1);
    EXPECT_EQ(d, b.Delay(1));
    EXPECT_GE(d, milliseconds(2000));
    EXPECT_LE(d, milliseconds(2598));
    // Attempt 1 doubles the same sum as attempt 0, so equal jitter gives exactly twice the first
    // delay: 1100 ms would become 2200 ms. One other value in 500 draws is enough to show that the
    // jitter changes.
    varied = varied || d != 2 * first;
  }
  EXPECT_TRUE(varied);
}

TEST(AnswerTest, ErrorBodyText) {
  testing_logcapture::LogCapture logs;
  // A null warning means that nothing at all may be logged for the case.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string want;
    const char* warning;
  };
  const std::string big(5000, 'x');
  // The type is recognised in any mix of letters and with parameters behind it. A missing or
  // malformed type gives "none" just like JSON does, but with another warning, so the log tells
  // the two apart.
  const Case cases[] = {
      {"plain text cut at 1024 bytes", "text/plain; charset=utf-8", big, big.substr(0, 1024), nullptr},
      {"plain text whole", "Text/Plain", "short\n", "short\n", nullptr},
      {"json", "application/json", "{\"a\":1}", "none", "Response body is not text"},
      {"missing type", "", "x", "none", "Unable to parse content-type from response"},
      {"malformed type", "text", "x", "none", "Unable to parse content-type from response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    kit::httputils::Response resp;
    // An empty type in the table stands for no header at all.
    if (!c.contentType.empty()) resp.Header.Set("Content-Type", c.contentType);
    // Adds a Close that always succeeds to a StringReader, since the response body has to be a
    // ReadCloser. r is a member, so the text lives as long as the body does.
    struct Body : kit::ReadCloser {
      explicit Body(std::string s) : r(std::move(s)) {}
      kit::IoResult Read(std::span<char> buf) override { return r.Read(buf); }
      kit::Error Close() override { return {}; }
      kit::StringReader r;
    };
    resp.Body = std::make_shared<Body>(c.body);
    EXPECT_EQ(ErrorBodyText(resp), c.want);
    if (c.warning) {
      auto line = logs.Find(c.warning);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, kit::log::WarnLevel);
    } else {
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
  EXPECT_EQ(logs.Find("Response body is not text").value_or(testing_logcapture::Line{}).Field("mediaType"),
            std::nullopt);
}

// A service that lies about its answer's length or never ends it: the call
// fails within the answer cap instead of holding what the peer claims.
TEST(AnswerTest, LyingAnswersFailWithinTheCap) {
  namespace ht = testing::httptest;
  // Each kind of lie gets its own server and client, so a connection left over from one cannot
  // influence the next.
  for (ht::Lie lie : {ht::Lie::HugeLength, ht::Lie::LengthOverCap, ht::Lie::EndlessChunked}) {
    auto liar = ht::LyingServer::Start(lie);
    ASSERT_FALSE(liar.err) << liar.err.Text();
    // The options are filled in by hand because FastOptions needs a FakeUCS. The short back-off
    // keeps possible retries quick, and the token can be anything, as this server is not asked to
    // check it.
    Options o;
    o.baseURL = liar.value->BaseURL();
    o.budget = std::chrono::seconds(5);
    o.exchangeTimeout = std::chrono::seconds(5);
    o.backoff = [](int) { return std::chrono::milliseconds(10); };
    o.masterToken = [] { return std::string("master"); };
    DefaultUserContextService client(o);
    auto info = client.GetClientInfo();
    ASSERT_TRUE(info.err);
    // The text matters: it shows that the size limit ended the call, and not the 5 s time-out,
    // which would also have given an error.
    EXPECT_NE(info.err.Text().find("answer too large"), std::string::npos) << info.err.Text();
  }
}

TEST_F(UserContextServiceTest, LongTextErrorAnswerGivesItsFirst1024Bytes) {
  DefaultUserContextService client(FastOptions(fake_));
  std::string big(5000, 'e');
  // Written as a plain Answer, so the body is exactly 5000 bytes. The same cut is tested on
  // ErrorBodyText alone above; here it has to show in the error of a real call.
  fake_.Script("GET", "/printers", Answer{500, big, "text/plain; charset=utf-8"});
  EXPECT_EQ(client.GetInstalledPrinters().err.Text(),
            "received a non-200 response status code: 500 with response: " + big.substr(0, 1024));
}

TEST(ClientInfoTest, TextAndDomain) {
  ClientInfo info;
  // The type is set directly, because the service does not send it and IsDomainJoined() looks at
  // nothing else.
  info.LoggedInUser = {"ann", "LocalDomain"};
  info.Machine.Hostname = "desk-1";
  info.Machine.OS = {"Windows 11", "11", "amd64"};
  EXPECT_TRUE(info.IsDomainJoined());
  // An empty address list prints as "[]", and the OS version "11" set above does not appear apart
  // from the name.
  EXPECT_EQ(info.String(),
            "LoggedInUser:ann (DomainJoined: true), Hostname: desk-1, OS: Windows 11 (amd64), IPAddresses: []");
}

TEST_F(UserContextServiceTest, RunCommandFailureIsLoggedWithTheCommand) {
  testing_logcapture::LogCapture logs;
  DefaultUserContextService client(FastOptions(fake_));
  fake_.Script("POST", "/run-command", TextAnswer(400, "no"));
  // The answer is text and holds no exit code, so the value falls back to -1.
  EXPECT_EQ(client.RunCommand("prog", {"a b"}, 5).value, -1);
  auto line = logs.Find("RunCommand: failed to execute command on user context");
  ASSERT_TRUE(line);
  // Each part is quoted on its own, which keeps "a b" recognisable as one argument in the log.
  EXPECT_EQ(line->Field("cmd"), "< \"prog\" \"a b\" >");
}

// The two timeouts are read from the lines that the retry clients log when they are created, as
// the clients themselves are private members.
TEST(InitialiseTest, BudgetsOfTheTwoRetryClients) {
  testing_logcapture::LogCapture logs;
  auto client = InitialiseCustom("http://127.0.0.1:9", std::chrono::seconds(60));
  EXPECT_EQ(client->BaseURL(), "http://127.0.0.1:9");
  std::vector<std::string> timeouts;
  for (const auto& l : logs.Lines()) {
    if (l.message == "Creating retry HTTP client...") timeouts.push_back(l.Field("timeout").value_or(""));
  }
  // The order is that of creation: first the client for the API calls with 60 s, then the one for
  // the start-up wait with five times that, 300 s.
  EXPECT_EQ(timeouts, (std::vector<std::string>{"1m0s", "5m0s"}));
  EXPECT_EQ(logs.Lines().back().message, "Initialise user context service");
  EXPECT_EQ(logs.Lines().back().Field("baseURL"), "http://127.0.0.1:9");
  // This has to come last: creating another client logs lines of its own, and logs.Lines().back()
  // would then show its address.
  EXPECT_EQ(Initialise()->BaseURL(), "http://127.0.0.1:9165");
}

// ---- Start ----

TEST_F(UserContextServiceTest, StartWithTheServiceRunningOnlyProbes) {
  auto o = FastOptions(fake_);
  int launches = 0;
  o.launch = [&] {
    launches++;
    return kit::Error{};
  };
  DefaultUserContextService client(o);
  auto info = client.Start();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.LoggedInUser.Username, "ann");
  EXPECT_EQ(launches, 0);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/");
  // The probe carries no token, so it tells whether the program is there and not whether the
  // tokens match. A wrong token shows up only at the second request.
  EXPECT_FALSE(reqs[0].header.Has("Authorization"));
  EXPECT_EQ(reqs[1].path, "/client-info");
}

TEST_F(UserContextServiceTest, StartLaunchesWhenNothingAnswers) {
  testing_logcapture::LogCapture logs;
  fake_.Down();
  auto o = FastOptions(fake_);
  int launches = 0;
  // Replaces all launching steps. Up() gives its own error, so a fake that fails to open its port
  // would look to Start like a failed launch.
  o.launch = [&] {
    launches++;
    return fake_.Up();  // the program comes up
  };
  DefaultUserContextService client(o);
  auto info = client.Start();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(logs.Count("UserContextService: not running. Attempting to run as the current logged-in user..."), 1u);
  EXPECT_TRUE(logs.Find("UserContextService: done waiting for startup..."));
  // No probe reached the fake: only the client information was asked for.
  EXPECT_EQ(fake_.RequestsTo("GET", "/").size(), 0u);
  // A retried call would have left a second entry here if it had reached the fake.
  EXPECT_EQ(fake_.RequestsTo("GET", "/client-info").size(), 1u);
}

TEST_F(UserContextServiceTest, StartAfterALaunchWaitsForThePortBeforeTheFirstCall) {
  testing_logcapture::LogCapture logs;
  fake_.Down();
  auto o = FastOptions(fake_);
  // Declared outside the launch function so that the thread can outlive it: a jthread joins when
  // destroyed, and as a local of launch it would have held Start up until the port was open.
  std::jthread bringUp;
  o.launch = [&] {
    // The program opens its port a moment after it was started.
    bringUp = std::jthread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(fake_.Up());
    });
    // Success is reported about 200 ms before the port opens, as a real program start may do.
    // Start must bridge that gap itself.
    return kit::Error{};
  };
  DefaultUserContextService client(o);
  auto info = client.Start();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.LoggedInUser.Username, "ann");
  // A first call made too early would be refused, logged as "request failed" and repeated. None of
  // these lines means that Start tried the port on its own until it was open.
  EXPECT_EQ(logs.Count("request failed"), 0u) << "the first call found the program listening";
  EXPECT_EQ(fake_.RequestsTo("GET", "/client-info").size(), 1u);
}

// Two passes of Start: the first launch fails, the wait for the program runs out, and after the
// pause Start launches again. The second launch also reports failure, but the port is open by
// then, so the wait that follows succeeds. A failed launch alone must therefore never end Start.
TEST_F(UserContextServiceTest, StartWaitsSleepsAndRetriesWhileLaunchFails) {
  testing_logcapture::LogCapture logs;
  fake_.Down();
  auto o = FastOptions(fake_, std::chrono::milliseconds(300));  // the wait gets 1.5 s
  int launches = 0;
  o.launch = [&] {
    // Nobody is logged on at first; at the second pass the user has logged on
    // and the program runs, though this launch also fails.
    if (++launches == 2) {
      EXPECT_FALSE(fake_.Up());
    }
    return kit::Errorf("get active session ID to create user process: %w", kit::osutils::ErrNoActiveSession);
  };
  DefaultUserContextService client(o);
  auto info = client.Start();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(launches, 2);
  EXPECT_EQ(logs.Count("UserContextService: failed to start. will try to wait anyway for it to be started... "), 2u);
  // Logged when a wait has run out, which happens in the first pass and not in the second; the
  // failed launch is logged in both.
  EXPECT_EQ(logs.Count("Waiting for user logon/user context service to be started..."), 1u);
  auto failed = logs.Find("UserContextService: failed to start. will try to wait anyway for it to be started... ");
  EXPECT_EQ(failed->error, "get active session ID to create user process: no active session");
  // Probes sent while the port was closed were refused and never recorded. The only one the fake
  // saw belongs to the second pass.
  EXPECT_EQ(fake_.RequestsTo("GET", "/").size(), 1u) << "the wait's probe";
}

TEST_F(UserContextServiceTest, StartFailsWhenClientInfoFails) {
  auto o = FastOptions(fake_);
  // The probe needs no token, so Start takes the program as running and fails at the client
  // information. The error comes back unchanged, without any text of Start's own around it.
  o.masterToken = [] { return std::string("wrong"); };
  DefaultUserContextService client(o);
  EXPECT_EQ(client.Start().err, ErrUnauthorised);
  auto bad = FastOptions(fake_);
  // A scheme the HTTP client does not accept, so the request cannot even be built. Start returns
  // at once, with no launch and no wait; only its own part of the text is compared.
  bad.baseURL = "ftp://127.0.0.1:1";
  DefaultUserContextService broken(bad);
  EXPECT_TRUE(broken.Start().err.Text().starts_with(
      "UserContextService: failed to create a ping request to usercontextservice: "));
}

// The list of active sessions is used for logging and does not decide whether to launch: in all
// four cases, even with no session, with two or with a failed list, the program is started and
// Start succeeds.
TEST(LaunchTest, DefaultStepsStartTheProgramBesideOurExecutable) {
  testing_logcapture::LogCapture logs;
  struct Case {
    const char* name;
    std::vector<kit::osutils::SessionInfo> sessions;
    kit::Error sessionsErr;
    const char* wantLine;
    kit::log::Level wantLevel;
  };
  kit::osutils::SessionInfo one;
  one.SessionID = 1;
  one.UserName = "ann";
  kit::osutils::SessionInfo two = one;
  two.SessionID = 2;
  two.UserName = "bob";
  // With two sessions the warning comes in addition to one "Found active session" line for each of
  // them. The failing list has no expected line, so for it the test checks that neither of the
  // usual messages appears.
  const Case cases[] = {
      {"nobody", {}, {}, "No user is currently logged on will wait for an active logon...", kit::log::InfoLevel},
      {"one", {one}, {}, "Found active session", kit::log::InfoLevel},
      {"two",
       {one, two},
       {},
       "Multiple active logon sessions, terminal services/fast user switching is not supported!",
       kit::log::WarnLevel},
      {"list fails", {}, kit::Error::New("enumerate"), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    FakeUCS fake;
    fake.Down();
    auto o = FastOptions(fake, std::chrono::milliseconds(500));
    // An empty launch function makes Start go through the separate steps of Launcher, which are
    // replaced one by one below.
    o.launch = nullptr;
    o.launcher.activeSessions = [&]() -> kit::Result<std::vector<kit::osutils::SessionInfo>> {
      return {c.sessions, c.sessionsErr};
    };
    o.launcher.executablePath = [] { return kit::Result<std::string>(std::string("/opt/nimbra/nimbra-print-client")); };
    std::string started;
    // Notes the path and opens the fake's port in place of starting a process. An error from Up()
    // would count as a failed start.
    o.launcher.startProcess = [&](const std::string& path) {
      started = path;
      return fake.Up();
    };
    DefaultUserContextService client(o);
    {
      auto err = client.Start().err;
      ASSERT_FALSE(err) << err.Text();
    }
    // The folder comes from our own executable, the file name from ProgramName:
    // "/opt/nimbra/nimbra-print-client" leads to "/opt/nimbra/nimbra-print-user-context-service".
    EXPECT_EQ(started, "/opt/nimbra/" + std::string(ProgramName));
    EXPECT_EQ(std::string(ProgramName), "nimbra-print-user-context-service");
    if (c.wantLine) {
      auto line = logs.Find(c.wantLine);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, c.wantLevel);
    } else {
      EXPECT_FALSE(logs.Find("Found active session"));
      EXPECT_FALSE(logs.Find("No user is currently logged on will wait for an active logon..."));
    }
    EXPECT_EQ(logs.Count("Found active session"), c.sessions.size());
    EXPECT_EQ(logs.Find("Starting user context service as current user")->Field("appPath"), started);
  }
}

TEST(LaunchTest, ExecutablePathFailure) {
  auto path = ProgramPath([] { return kit::Result<std::string>(kit::Error::New("no such file")); });
  EXPECT_EQ(path.err.Text(), "failed to get executable path: no such file");
  // Without a function the running program's own path is used. The folder depends on where the
  // test was built, so just the ending is compared.
  auto own = ProgramPath();
  ASSERT_FALSE(own.err);
  EXPECT_TRUE(own.value.ends_with("/nimbra-print-user-context-service")) << own.value;
}

// Through the OS layer's stand-in: with no active session nothing starts and
// the session error comes back unchanged.
TEST(LaunchTest, StandInWithNobodyLoggedOn) {
  // The process ID in the name keeps test programs that run at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("ucs-standin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The list is not empty, but its one session does not count as active, so the user "ann" must
  // not be picked.
  std::ofstream(dir / "sessions.json") << R"([{"id": 1, "user": "ann", "state": 4}])";
  const char* saved = std::getenv("NIMBRA_STANDIN_DIR");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable. A null pointer is remembered through saved, to tell an unset variable from an empty
  // one.
  std::string savedValue = saved ? saved : "";
  setenv("NIMBRA_STANDIN_DIR", dir.c_str(), 1);
  FakeUCS fake;
  fake.Down();
  auto o = FastOptions(fake, std::chrono::milliseconds(300));
  o.launch = nullptr;
  o.launcher.startProcess = nullptr;
  o.launcher.executablePath = [] { return kit::Result<std::string>(std::string("/nonexistent/nimbra-print-client")); };
  testing_logcapture::LogCapture logs;
  DefaultUserContextService client(o);
  // Opens the port only after the first wait has run out, which the log line shows. Opening it
  // earlier would let that first wait succeed, and the line would never appear.
  std::jthread bringUp([&] {
    while (!logs.Find("Waiting for user logon/user context service to be started...")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(fake.Up());
  });
  auto info = client.Start();
  bringUp.join();
  // The environment and the folder are put back before the first ASSERT, because a failing ASSERT
  // leaves the test at once and would skip the clean-up, which would affect later tests.
  if (saved) {
    setenv("NIMBRA_STANDIN_DIR", savedValue.c_str(), 1);
  } else {
    unsetenv("NIMBRA_STANDIN_DIR");
  }
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(info.err) << info.err.Text();
  auto failed = logs.Find("UserContextService: failed to start. will try to wait anyway for it to be started... ");
  ASSERT_TRUE(failed);
  // The same text as in StartWaitsSleepsAndRetriesWhileLaunchFails, but here it comes from the OS
  // layer and not from the test.
  EXPECT_EQ(failed->error, "get active session ID to create user process: no active session");
  EXPECT_TRUE(logs.Find("No user is currently logged on will wait for an active logon..."));
}

// ---- Stop ----

TEST_F(UserContextServiceTest, StopWaitsUntilThePortCloses) {
  testing_logcapture::LogCapture logs;
  DefaultUserContextService client(FastOptions(fake_));
  // Stop returns without an error only after a connection attempt has failed, so the fake must
  // already be down on the next line.
  ASSERT_FALSE(client.Stop());
  EXPECT_FALSE(fake_.IsUp());
  auto exits = fake_.RequestsTo("POST", "/exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].header.Get("Authorization"), "Bearer " + std::string(TestToken));
  // The request to exit carries the token but no body.
  EXPECT_EQ(exits[0].body, "");
  auto line = logs.Find("UserContextService: closed successfully with ping error");
  ASSERT_TRUE(line);
  // A ping that reached the listener's queue as it closed is reset rather than refused.
  EXPECT_TRUE(line->error.find("connection refused") != std::string::npos ||
              line->error.find("connection reset by peer") != std::string::npos)
      << line->error;
}

TEST_F(UserContextServiceTest, StopGivesUpOnAServiceThatStaysOpen) {
  auto o = FastOptions(fake_);
  o.stopLimit = std::chrono::milliseconds(60);
  DefaultUserContextService client(o);
  // The fake refuses to exit and stays up. Stop does not give up on the 401: it still waits for
  // the port, and the error it returns speaks of that wait and not of the status.
  fake_.Script("POST", "/exit", Answer{401, "invalid token", "text/plain; charset=utf-8"});
  kit::Error err = client.Stop();
  EXPECT_EQ(err.Text(), kit::Sprintf("UserContextService: still accepting connections at 127.0.0.1:%d after waiting "
                                     "60ms for it to exit",
                                     fake_.Port()));
  EXPECT_TRUE(fake_.IsUp());
  // The lock is free again: Start runs.
  EXPECT_FALSE(client.Start().err);
}

TEST_F(UserContextServiceTest, StopWithNoAnswerReturnsTheTransportError) {
  auto o = FastOptions(fake_);
  // Ends the exchange that hangs; the 5 s budget of the options would otherwise leave much more
  // time.
  o.exchangeTimeout = std::chrono::milliseconds(50);
  DefaultUserContextService client(o);
  fake_.Script("POST", "/exit", Answer{.hang = true});
  kit::Error err = client.Stop();
  // The time limit can show up as either of two errors, depending on where it strikes, and both
  // are accepted.
  EXPECT_TRUE(err.Is(kit::ErrDeadlineExceeded) || err.Is(kit::httputils::ErrTimeout)) << err.Text();
  EXPECT_NE(err.Text().find("/exit"), std::string::npos) << err.Text();
  EXPECT_TRUE(fake_.IsUp());
}

// A refused connection is returned as an error even though the program is already gone, so callers
// that just want it gone have to expect one. The text names the method and the full address.
TEST_F(UserContextServiceTest, StopWithTheServiceDownReturnsAtOnce) {
  fake_.Down();
  DefaultUserContextService client(FastOptions(fake_));
  kit::Error err = client.Stop();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Post \"" + fake_.BaseURL() + "/exit\""), std::string::npos) << err.Text();
}

// The user change: the old instance exits, the new one is launched.
// A running instance is taken over only when it runs as the active session's
// user (names compared as accounts); another user's is asked to exit and the
// program is started again.
TEST(StartTakeOverTest, OnlyTheSessionUsersInstanceIsTakenOver) {
  struct Case {
    const char* name;
    std::optional<std::string> sessionUser;
    bool replaced;
  };
  // Only the account name counts, without regard to case: "HOST\Ann" matches "ann" once the part
  // before the backslash is ignored. When the session's user is not known there is nothing to
  // compare, and the running instance is kept.
  const Case cases[] = {
      {"the same user", "ann", false},
      {"the same account in other letters", "ANN", false},
      {"the same account with a domain", "HOST\\Ann", false},
      {"no known session user", std::nullopt, false},
      {"another user", "bob", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    FakeUCS fake;
    auto o = FastOptions(fake);
    int launches = 0;
    o.launch = [&] {
      launches++;
      // The fake answers as "ann" until now. The new user is set before the port opens, so the
      // first answer after the launch already names "bob".
      fake.SetClientInfo({{"loggedInUser", {{"username", "bob"}}}});
      return fake.Up();
    };
    o.launcher.sessionUser = [&] { return c.sessionUser; };
    DefaultUserContextService client(o);
    auto info = client.Start();
    ASSERT_FALSE(info.err) << info.err.Text();
    // An instance that is kept must not even be asked to exit.
    EXPECT_EQ(fake.RequestsTo("POST", "/exit").size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(launches, c.replaced ? 1 : 0);
    EXPECT_EQ(info.value.LoggedInUser.Username, c.replaced ? "bob" : "ann");
    auto line =
        logs.Find("UserContextService: the running instance is another user's than the active session's, stopping it");
    // This stops the test when the line and the expectation disagree; the check below then reads
    // the fields only in the case where a replacement took place.
    ASSERT_EQ(line.has_value(), c.replaced);
    if (line) {
      EXPECT_EQ(line->Field("runningAs"), "ann");
      EXPECT_EQ(line->Field("sessionUser"), "bob");
    }
  }
}

// An instance of another user that does not go away is used rather than
// started beside (the port is its), with an ERROR that says so.
TEST(StartTakeOverTest, AForeignInstanceThatStaysIsReported) {
  testing_logcapture::LogCapture logs;
  FakeUCS fake;
  // The refusal keeps the fake running, so Stop's wait for the port runs out after the 200 ms set
  // below.
  fake.SetAnswer("POST", "/exit", TextAnswer(401, "invalid token"));
  auto o = FastOptions(fake);
  o.stopLimit = std::chrono::milliseconds(200);
  int launches = 0;
  o.launch = [&] {
    launches++;
    return kit::Error{};
  };
  o.launcher.sessionUser = [] { return std::optional<std::string>("bob"); };
  DefaultUserContextService client(o);
  auto info = client.Start();
  // Start still succeeds, with the information of the instance that stayed. The launch count of
  // zero shows that no second program was started for a port already in use.
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(logs.Find("UserContextService: failed to stop the instance of another user"));
}

// The same client is used for both calls, so Stop must have released the lock that Start takes.
// After Stop the port is closed, and Start has to launch exactly once instead of finding the old
// instance.
TEST_F(UserContextServiceTest, StopThenStartRelaunches) {
  auto o = FastOptions(fake_);
  int launches = 0;
  o.launch = [&] {
    launches++;
    return fake_.Up();
  };
  DefaultUserContextService client(o);
  ASSERT_FALSE(client.Stop());
  auto info = client.Start();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(launches, 1);
}

}  // namespace
}  // namespace client::usercontextservice
