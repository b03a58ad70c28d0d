/*
 * Runs the print-server client against real servers over the network and checks both ends: what
 * the client returns and what the server recorded of the request. In the fixture tests a local
 * print server with a certificate from the test CA starts first, the client is built on its URL, a
 * test queues or sets the answers it wants, calls the client, and then compares the recorded jobs,
 * headers and logs. The seekable document shows how much the client took and where it left the
 * position, which is how the rewind and go-ahead rules are checked. Further tests use Python
 * servers that never send a go-ahead and a server that lies about its answers.
 */
#include "client/nimbraprint/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_paths.hpp"

#include "client/api/nimbra/error.hpp"
#include "kit/httputils/answer.hpp"
#include "kit/httputils/transport.hpp"
#include "testing/httptest/liar.hpp"
#include "testing/httptest/server.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"
#include "testing/process/process.hpp"

namespace client::nimbraprint {
namespace {

using api::nimbra::JobParams;
using namespace std::chrono_literals;
namespace ps = testing_printserver;

// A seekable document that counts what was taken from it.
class Document final : public kit::ReadSeeker {
 public:
  explicit Document(std::string data) : data_(std::move(data)) {}
  kit::IoResult Read(std::span<char> buf) override {
    // Seek does not clamp, so the position may lie beyond the end; this test keeps the subtraction
    // below from wrapping and turns such a position into a plain end of file.
    if (pos_ >= data_.size()) return {0, kit::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    // Counts bytes handed out over the document's whole life. A Seek back does not lower it, so
    // after a refused upload it still shows how much was read although Pos() is back at the start.
    taken += n;
    return {n, {}};
  }
  // Returns the new absolute position, counted from the start, the current position or, for
  // whatever else is passed, the end. Seek(27, Start) on a longer document makes the next Read
  // begin at its 28th byte.
  kit::Result<int64_t> Seek(int64_t offset, kit::Whence whence) override {
    int64_t base = whence == kit::Whence::Start     ? 0
                   : whence == kit::Whence::Current ? int64_t(pos_)
                                                    : int64_t(data_.size());
    pos_ = static_cast<size_t>(base + offset);
    return int64_t(pos_);
  }
  size_t Pos() const { return pos_; }
  std::atomic<size_t> taken{0};

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Makes repeatable pseudo-random content: the same length and seed give the same bytes, so a test
// can build the expected hash without keeping a file.
std::string Bytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte of the state, because the low bits of such a generator repeat quickly:
    // its lowest byte would recur after at most 256 steps and make a shifted or repeated block
    // hard to notice.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use server and client
  // without checking them. The server has to run first because the client is built on its URL.
  void SetUp() override {
    auto srv = ps::PrintServer::Start({.cert = ps::CertKind::CASigned});
    ASSERT_FALSE(srv.err) << srv.err.Text();
    server = std::move(srv.value);
    client = Make(server->BaseURL());
  }

  // Builds a further client, for tests that need other options or one that has learned nothing
  // about the server yet. An empty base URL is accepted here; the queries refuse it later.
  std::shared_ptr<Client> Make(const std::string& baseURL, ClientOpts opts = Opts()) {
    auto c = ClientBuilder().VersionID("test/1").WithOptions(opts).Build(kit::Context(), baseURL);
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    EXPECT_FALSE(c.err);
    return c.value;
  }

  static ClientOpts Opts() {
    ClientOpts o;
    o.ValidateCertificate = true;
    // Verification stays on, so the CA that signed the fixture server's certificate has to be the
    // trusted root; with the system's roots the handshake would fail.
    o.RootCAPEM = ps::PrintServer::CAPem().value;
    // Room for a loaded machine; the time-out tests set their own.
    o.StallTimeout = 5s;
    o.ResponseTimeout = 5s;
    return o;
  }
  // For the tests of the time-outs themselves.
  static ClientOpts QuickOpts() {
    // Starts from Opts() to keep the trusted root. Limits this short suit only servers that are
    // meant to go silent, as a busy machine could exceed them in an ordinary upload.
    ClientOpts o = Opts();
    o.StallTimeout = 300ms;
    o.ResponseTimeout = 300ms;
    return o;
  }

  // A complete job that a test then alters. Duplex is left unset on purpose of the form check,
  // which expects the field to be sent empty.
  JobParams Job(std::string printer = "Office A/B") const {
    JobParams p;
    p.ID = "17";
    // PrinterName holds the printer's whole URL. The name is escaped as one path segment, so
    // "Office A/B" becomes "Office%20A%2FB" and its slash does not split the path.
    p.PrinterName = server->BaseURL() + "/printers/" + kit::httpserver::PathEscape(printer);
    p.DocumentName = "report.pdf";
    p.Copies = "2";
    p.Color = "STANDARD_COLOR";
    p.Remember = "true";
    return p;
  }

  testing_logcapture::LogCapture logs;  // first, so that the clients log into it
  std::unique_ptr<ps::PrintServer> server;
  // Declared after the server and so destroyed before it: the client never outlives the server it
  // talks to.
  std::shared_ptr<Client> client;
};

TEST_F(ClientTest, UploadCarriesTheFormInOrderWithExactLength) {
  std::string data = Bytes(150000);
  auto doc = std::make_shared<Document>(data);
  auto job = Job();
  // The name goes into the form twice, as a field's value and as the file name in a part header.
  // Only in the header would the line breaks start a new line, so there they must be dropped,
  // giving "lineX-Injected: 1.pdf".
  job.DocumentName = "line\r\nX-Injected: 1\r\n.pdf";
  auto res = client->SendPrintJob(kit::Context(), job, doc, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value.JobID, "17");
  EXPECT_FALSE(res.value.HasToken());

  auto jobs = server->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& got = jobs[0];
  ASSERT_FALSE(got.formErr) << got.formErr.Text();
  EXPECT_EQ(got.printer, "Office A/B");
  EXPECT_EQ(got.request.target, "/printers/Office%20A%2FB/jobs");
  // The order is part of the check: the document comes last, so a server that reads the form as it
  // arrives has every setting before the first document byte.
  EXPECT_EQ(got.form.Names(), (std::vector<std::string>{"mediaHeightMicrons", "mediaWidthMicrons", "documentName",
                                                        "copies", "color", "duplex", "remember", "printDocument"}));
  EXPECT_EQ(got.form.Find("copies")->value, "2");
  // Job() sets no duplex value, yet the field is present: unset settings are sent empty, not left
  // out.
  EXPECT_EQ(got.form.Find("duplex")->value, "");
  EXPECT_EQ(got.form.Find("documentName")->value, job.DocumentName) << "the text field keeps the name as it is";
  const auto* file = got.Document();
  EXPECT_EQ(file->fileName, "lineX-Injected: 1.pdf");
  EXPECT_EQ(file->size, 150000);
  EXPECT_EQ(file->sha256, ps::Sha256Hex(data));
  // Exactly two part headers; a third would mean that the document name had broken out of its
  // header line.
  ASSERT_EQ(file->headers.size(), 2u);
  EXPECT_EQ(file->headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));

  const auto& h = got.request.header;
  std::string ct = h.Get("Content-Type");
  // rfind with position 0 looks only at the start of the string, so a result of 0 means "starts
  // with". The same idiom is used for the error texts below.
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(ps::BoundaryOf(ct).size(), 60u);
  EXPECT_EQ(h.Get("Client-Type"), "Internet Print Provider");
  EXPECT_EQ(h.Get("Expect"), "100-continue");
  EXPECT_FALSE(h.Has("Transfer-Encoding"));
  EXPECT_FALSE(h.Has("User-Agent") && !h.Get("User-Agent").empty() &&
               h.Get("User-Agent").find("curl") != std::string::npos)
      << "no agent of the HTTP library";
  // The size is computed before the body is produced, so header, parsed length and bytes read must
  // agree. One byte too few leaves the server waiting, and one too many would be taken for the
  // start of another request.
  EXPECT_EQ(got.request.contentLength, got.bodyBytesRead);
  EXPECT_EQ(std::to_string(got.bodyBytesRead), h.Get("Content-Length"));
}

// The form parts need both user name and password. When both are there the remembered token is
// held back, so a request never carries two credentials; in the other cases the token, if there is
// one, goes into the Authorization header.
TEST_F(ClientTest, CredentialPlacement) {
  struct Case {
    const char* name;
    std::string user, password, token;
    bool wantParts;
    std::string wantAuthorization;
  } cases[] = {
      {"user, password and token: parts win", "ann", "pw", "tok", true, ""},
      {"user without password: the token", "ann", "", "tok", false, "Bearer tok"},
      {"token only", "", "", "tok", false, "Bearer tok"},
      {"nothing", "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = Job();
    job.Credentials.Username = c.user;
    job.Credentials.Password = c.password;
    job.RememberedToken = c.token;
    // The server keeps the jobs of earlier cases, so the count before the upload is the index of
    // this case's job.
    auto before = server->Jobs().size();
    auto res = client->SendPrintJob(kit::Context(), job, std::make_shared<Document>("doc"), 3);
    ASSERT_FALSE(res.err) << res.err.Text();
    auto got = server->Jobs().at(before);
    EXPECT_EQ(got.request.header.Get("Authorization"), c.wantAuthorization);
    EXPECT_EQ(got.form.Find("username") != nullptr, c.wantParts);
    EXPECT_EQ(got.form.Find("password") != nullptr, c.wantParts);
    if (c.wantParts) {
      EXPECT_EQ(got.form.Find("username")->value, c.user);
      EXPECT_EQ(got.form.Find("password")->value, c.password);
      // The seven settings take indexes 0 to 6, so the credentials stand at 7 and 8, straight
      // before the document.
      EXPECT_EQ(got.form.Names()[7], "username");
      EXPECT_EQ(got.form.Names()[8], "password");
    }
    EXPECT_EQ(got.form.Names().back(), "printDocument");
  }
}

// Pins how status and body become a result. The body's message is looked at before the status, the
// status decides when there is no body, and a successful answer may be empty but, if it has a
// body, must be JSON.
TEST_F(ClientTest, AnswerMapping) {
  struct Case {
    const char* name;
    ps::Answer answer;
    std::string wantErr;  // empty: success; a trailing '*' matches a prefix
    std::string wantToken;
    bool authError = false;
  } cases[] = {
      {"401 invalid credentials message", ps::JsonMessage(401, "Invalid username or password."),
       "user and password authentication failed", "", true},
      {"message decides before status", ps::JsonMessage(500, "Authentication required"), "user and password required",
       "", true},
      {"bad sign-in token", ps::JsonMessage(401, "invalid user token: signature is invalid"),
       "sign-in authentication failed", "", true},
      {"401 empty",
       [] {
         // No body, so only the status is left to decide, and 401 asks for a user and password.
         ps::Answer a;
         a.status = 401;
         return a;
       }(),
       "user and password required", "", true},
      {"403 empty",
       [] {
         // Unlike 401, a bare 403 is no authentication error: the user is known but not allowed,
         // and signing in again is not asked for.
         ps::Answer a;
         a.status = 403;
         return a;
       }(),
       "user access not authorised", "", false},
      {"500 HTML", ps::HtmlError(500), "could not process response, error: *", "", false},
      {"500 other message", ps::JsonMessage(500, "disk full"),
       "an error occurred while sending the print job, status: 500 Internal Server Error", "", false},
      {"200 empty", ps::Ok(), "", "", false},
      {"200 token", ps::OkWithToken("remember-me"), "", "remember-me", false},
      {"200 token key in other case", ps::Ok(R"({"T":"tok2","x":1})"), "", "tok2", false},
      {"200 not JSON", ps::Ok("thanks"), "error with getting token, error: could not process response, error: *", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued for the one upload of this case, so a case cannot use up the answer of
    // the next.
    server->QueueJobAnswers({c.answer});
    auto res = client->SendPrintJob(kit::Context(), Job(), std::make_shared<Document>("doc"), 3);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(res.err) << res.err.Text();
      EXPECT_EQ(res.value.JobID, "17");
      // An empty body is a success with an empty token, so the first success case compares "" with
      // "".
      EXPECT_EQ(res.value.Token(), c.wantToken);
      continue;
    }
    ASSERT_TRUE(res.err);
    // A trailing star stands for text that comes from the JSON parser. Everything before it must
    // match from the start, so the parser's wording may change without breaking the test.
    if (c.wantErr.back() == '*')
      EXPECT_EQ(res.err.Text().rfind(c.wantErr.substr(0, c.wantErr.size() - 1), 0), 0u) << res.err.Text();
    else
      EXPECT_EQ(res.err.Text(), c.wantErr);
    // The flag is derived from the returned error alone, so the error has to keep its kind and not
    // only its text; otherwise a refused user would not be led to sign in.
    EXPECT_EQ(api::nimbra::NewError(res.err)->IsAuthError(), c.authError);
  }
}

TEST_F(ClientTest, RefusesIncompleteInputWithoutARequest) {
  struct Case {
    const char* name;
    std::string printer;
    bool reader;
    int64_t length;
    const char* want;
  } cases[] = {
      {"no printer", "", true, 3, "printer URL must be specified"},
      {"no reader", "x", false, 3, "print content and size must be specified"},
      {"zero length", "x", true, 0, "print content and size must be specified"},
      {"unknown length", "x", true, -1, "print content and size must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = Job();
    // Only whether the table's printer is empty matters. "x" is never used as a URL; such cases
    // keep the valid one from Job(), so that the reader or length is the only thing wrong.
    if (c.printer.empty()) job.PrinterName.clear();
    auto res =
        client->SendPrintJob(kit::Context(), job, c.reader ? std::make_shared<Document>("doc") : nullptr, c.length);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Text(), std::string("content or necessary parameters were missing, error: ") + c.want);
  }
  // Requests add up over the whole test, so one zero at the end covers every case: the input is
  // checked before anything is sent.
  EXPECT_EQ(server->Requests().size(), 0u);
}

TEST_F(ClientTest, EarlyRefusalStopsTheDocumentAndAResendIsIdentical) {
  // Every upload waits for the server's go-ahead, so a refusal comes before the
  // document flows, small or large.
  for (size_t size : {size_t(8) << 20, size_t(200000)}) {
    SCOPED_TRACE(size);
    std::string prefix = "IPP attributes already read";
    std::string data = prefix + Bytes(size, static_cast<unsigned>(size));
    auto doc = std::make_shared<Document>(data);
    // Stands for a caller that has already read the start of the stream. The rewind must return to
    // this position, 27, and not to 0, or the resend would carry the prefix as document data.
    doc->Seek(static_cast<int64_t>(prefix.size()), kit::Whence::Start);
    auto length = static_cast<int64_t>(size);
    auto before = server->Jobs().size();

    // Only the first upload gets a queued answer; with the queue empty, the resend meets the
    // server's usual success.
    server->QueueJobAnswers({ps::EarlyUnauthorized("Authentication required")});
    auto first = client->SendPrintJob(kit::Context(), Job(), doc, length);
    ASSERT_TRUE(first.err);
    EXPECT_EQ(first.err.Text(), "user and password required");
    EXPECT_EQ(doc->Pos(), prefix.size()) << "the document is back where it stood";
    // Checked before the resend, because the counter goes on growing and would then include the
    // second upload's bytes.
    EXPECT_LT(doc->taken.load(), size) << "the document was read on after the refusal";

    auto job = Job();
    job.SetUsernamePassword("ann", "pw");
    auto second = client->SendPrintJob(kit::Context(), job, doc, length);
    ASSERT_FALSE(second.err) << second.err.Text();
    ASSERT_TRUE(server->WaitForJobs(before + 2));
    auto jobs = server->Jobs();
    ASSERT_EQ(jobs.size(), before + 2);
    EXPECT_TRUE(jobs[before].answeredBeforeBody);
    ASSERT_FALSE(jobs[before + 1].formErr) << jobs[before + 1].formErr.Text();
    // Compares with the data after the prefix, which shows both that the resend is complete and
    // that it starts at the right byte.
    EXPECT_EQ(jobs[before + 1].Document()->sha256, ps::Sha256Hex(data.substr(prefix.size())));
  }
}

// A server slower to decide than the usual go-ahead wait, refusing before it
// reads: once it has given a go-ahead it is waited for, and nothing of the
// document flows before its refusal; a client that has never had one from it
// sends the document after the wait, and the refusal still arrives as such and
// leads to sign-in rather than to a reset connection.
TEST_F(ClientTest, SlowRefusalBeforeTheBodyStillLeadsToSignIn) {
  struct Case {
    const char* name;
    bool goAheadSeen;
  } cases[] = {
      {"server known to give go-aheads", true},
      {"server never seen to give one", false},
  };
  const size_t size = size_t(16) << 20;
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case: the second one must not inherit what the first has learned about
    // go-aheads from this address.
    auto slow = Make(server->BaseURL());
    if (c.goAheadSeen) {
      // An accepted upload first, so that the client receives a go-ahead and from then on uses its
      // longer wait for this server.
      std::string data = Bytes(2 << 20, 5);
      ASSERT_FALSE(
          slow->SendPrintJob(kit::Context(), Job(), std::make_shared<Document>(data), static_cast<int64_t>(data.size()))
              .err);
    }
    // Three in a row, because the knowledge must last: a refusal that arrives within the wait is
    // no missed go-ahead and must not turn a known server into an unknown one.
    for (int attempt = 0; attempt < 3; attempt++, refused++) {
      SCOPED_TRACE(attempt);
      auto doc = std::make_shared<Document>(Bytes(size, 3));
      auto refusal = ps::EarlyUnauthorized("Authentication required");
      // Lies between the two default waits, 1 s for an unknown server and 3 s for a known one. The
      // known server's refusal arrives at 1.5 s while the client is still waiting; the unknown
      // one's arrives half a second after the document has begun to flow.
      refusal.delay = 1500ms;
      server->QueueJobAnswers({refusal});
      auto res = slow->SendPrintJob(kit::Context(), Job(), doc, static_cast<int64_t>(size));
      ASSERT_TRUE(res.err);
      EXPECT_EQ(res.err.Text(), "user and password required");
      EXPECT_EQ(doc->Pos(), 0u) << "the document is ready to be sent again";
      // An upper bound holds only here. In the other case the document is sent after 1 s, and how
      // much flows by 1.5 s depends on the machine.
      if (c.goAheadSeen) {
        EXPECT_LT(doc->taken.load(), size_t(1) << 20) << "the document flowed before the answer";
      }
    }
  }
  // Every upload is recorded before its answer goes; the wait only bounds a hang.
  ASSERT_TRUE(server->WaitForJobs(refused + 1));
  size_t early = 0;
  // Adds each flag as 0 or 1; the accepted upload adds 0, so the sum must equal the number of
  // refusals.
  for (const auto& j : server->Jobs()) early += j.answeredBeforeBody;
  EXPECT_EQ(early, refused);
}

// Print servers of another make that never send "100 Continue": python3's
// http.server over HTTPS, one speaking HTTP/1.0 and one HTTP/1.1.
class NoContinueServers {
 public:
  // port11: the HTTP/1.1 server's port (0: a free one).
  static kit::Result<std::unique_ptr<NoContinueServers>> Start(int port11 = 0) {
    auto pair = testing::httptest::SharedTestCA()->Issue();
    if (pair.err) return pair.err;
    // The constructor is private, so make_unique cannot call it. From here on each error return
    // destroys the object, which also removes the directory once dir_ is set.
    std::unique_ptr<NoContinueServers> s(new NoContinueServers());
    std::string dir = (std::filesystem::temp_directory_path() / "nocontinue-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and dir holds the real name only afterwards.
    if (!mkdtemp(dir.data())) return kit::Error::New("mkdtemp failed");
    s->dir_ = dir;
    // The unnamed stream is closed at the end of the statement, so the certificate is fully on
    // disk before the Python process starts and reads it.
    std::ofstream(s->dir_ / "cert.pem") << pair.value.certPem;
    std::ofstream(s->dir_ / "key.pem") << pair.value.keyPem;
    auto d =
        testing::process::SpawnAnnouncing({"python3", build_paths::kNoContinueServer, (s->dir_ / "cert.pem").string(),
                                           (s->dir_ / "key.pem").string(), std::to_string(port11)});
    if (d.err) return d.err;
    s->daemon_ = d.value;
    // The process announces its two ports as numbers, the HTTP/1.0 one first. If either cannot be
    // read, port11_ is 0, so the single test below catches both.
    std::istringstream ports(d.value.announced);
    ports >> s->port10_ >> s->port11_;
    if (!s->port11_) return kit::Errorf("unexpected announcement %q", d.value.announced);
    return s;
  }
  ~NoContinueServers() {
    // The process is stopped before its certificate and key files are removed.
    testing::process::Stop(daemon_);
    // The overload with an error code does not throw, which matters in a destructor; a directory
    // left behind is accepted.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string BaseURL(const std::string& proto) const {
    return "https://127.0.0.1:" + std::to_string(proto == "HTTP/1.0" ? port10_ : port11_);
  }

 private:
  NoContinueServers() = default;
  std::filesystem::path dir_;
  testing::process::Daemon daemon_;
  int port10_ = 0, port11_ = 0;
};

// Every upload asks for the go-ahead; a server that never gives it still gets
// the whole job after a short wait, and a refusal that it sends at once still
// keeps the document back and leads to sign-in.
TEST(NoContinueServers, JobsGoThroughAndARefusalStillLeadsToSignIn) {
  struct Case {
    std::string proto;
    size_t size;
    bool refused;
    kit::Duration stallLimit = 60s;
  };
  std::vector<Case> cases;
  for (std::string proto : {"HTTP/1.0", "HTTP/1.1"}) {
    // For each protocol a small and a large accepted job and a large refused one, then one more
    // with a short stall limit: 7 cases.
    for (size_t size : {size_t(1) << 20, size_t(64) << 20}) cases.push_back({proto, size, false});
    cases.push_back({proto, size_t(64) << 20, true});
  }
  // The go-ahead wait is no stall, however short the stall limit.
  cases.push_back({"HTTP/1.1", size_t(1) << 20, false, 300ms});
  struct Outcome {
    kit::Error err;
    std::string token;
    size_t taken = 0;
    std::chrono::milliseconds took{0};
  };
  // Sized before the threads start, so each writes only its own element, no lock is needed and no
  // element moves.
  std::vector<Outcome> outcomes(cases.size());
  auto servers = NoContinueServers::Start();
  ASSERT_FALSE(servers.err) << servers.err.Text();
  {
    // In parallel, with the production time limits.
    std::vector<std::jthread> tasks;
    // The threads are joined when the enclosing block ends, so the checks below read finished
    // outcomes.
    for (size_t i = 0; i < cases.size(); i++) {
      // The index is captured by value because the loop goes on changing it; the rest is captured
      // by reference and outlives the threads.
      tasks.emplace_back([&, i] {
        const Case& c = cases[i];
        const std::string base = servers.value->BaseURL(c.proto);
        ClientOpts o;
        o.RootCAPEM = ps::PrintServer::CAPem().value;
        o.StallTimeout = c.stallLimit;
        auto client = ClientBuilder().WithOptions(o).Build(kit::Context(), base).value;
        JobParams job;
        job.ID = std::to_string(i);
        job.PrinterName = base + "/printers/" + (c.refused ? "refuse" : "office");
        job.DocumentName = "big.pdf";
        auto doc = std::make_shared<Document>(Bytes(c.size, static_cast<unsigned>(i)));
        auto start = std::chrono::steady_clock::now();
        auto res = client->SendPrintJob(kit::Context(), job, doc, static_cast<int64_t>(c.size));
        auto& out = outcomes[i];
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        out.err = res.err;
        out.token = res.err ? "" : res.value.Token();
        out.taken = doc->taken.load();
      });
    }
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const Outcome& out = outcomes[i];
    std::string name = c.proto + " " + std::to_string(c.size >> 20) + " MiB" + (c.refused ? " refused" : "") +
                       (c.stallLimit < 1s ? " stall limit 300ms" : "");
    SCOPED_TRACE(name);
    std::printf("[ figure ] %s: %lld ms\n", name.c_str(), static_cast<long long>(out.took.count()));
    // Seconds, not the minute of the time limits.
    EXPECT_LT(out.took, 30s);
    if (c.refused) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Text(), "user and password required");
      // Not zero, because some of the document may be read before the refusal is noticed; 8 of 64
      // MiB still tells that apart from an upload that ran on.
      EXPECT_LT(out.taken, size_t(8) << 20) << "the document flowed after the refusal";
      continue;
    }
    // Records the failure and goes on, so that the remaining cases are still reported; an ASSERT
    // would end the test here.
    if (out.err) {
      ADD_FAILURE() << out.err.Text();
      continue;
    }
    // The server counts the whole multipart body: the document and the form around it.
    ASSERT_EQ(out.token.rfind("received-", 0), 0u) << out.token;
    // "received-" has 9 characters, and the rest is the byte count. For a 1 MiB document it must
    // lie above 1048576 and below 1052672, leaving the form fields less than 4 KiB.
    size_t received = std::stoull(out.token.substr(9));
    EXPECT_GT(received, c.size);
    EXPECT_LT(received, c.size + 4096);
  }
}

// A server that gave go-aheads, replaced at its address by one that gives none
// (a server update, a proxy put in front): the first job after it waits the
// known server's few seconds, not the answer's limit, and from then on the
// address counts as one that never sends one.
TEST(NoContinueServers, AReplacedServerIsNoticedAtTheFirstMiss) {
  struct Case {
    const char* name;
    kit::Duration expectWait, knownWait;  // zero: the production ones
  } cases[] = {
      {"short waits", 200ms, 5s},
      {"production waits", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto giver = ps::PrintServer::Start({.cert = ps::CertKind::CASigned});
    ASSERT_FALSE(giver.err) << giver.err.Text();
    // Kept because the replacement must listen on the same port: the client remembers go-aheads
    // for the address.
    const int port = giver.value->Port();
    const std::string base = giver.value->BaseURL();
    ClientOpts o;  // the production answer limit: a minute
    o.RootCAPEM = ps::PrintServer::CAPem().value;
    // Zero leaves the defaults of 1 s and 3 s. The other case sets the waits far apart, 200 ms and
    // 5 s, so that the time a job takes shows which of them was applied.
    if (c.expectWait > kit::Duration::zero()) {
      o.ExpectContinueTimeout = c.expectWait;
      o.KnownContinueTimeout = c.knownWait;
    }
    // One client sends all three jobs, since the memory under test lives from one job to the next.
    auto client = ClientBuilder().WithOptions(o).Build(kit::Context(), base).value;
    auto send = [&](const std::string& id) {
      JobParams job;
      job.ID = id;
      job.PrinterName = base + "/printers/office";
      job.DocumentName = "doc.pdf";
      const size_t size = size_t(2) << 20;
      auto start = std::chrono::steady_clock::now();
      auto res = client->SendPrintJob(kit::Context(), job, std::make_shared<Document>(Bytes(size)),
                                      static_cast<int64_t>(size));
      EXPECT_FALSE(res.err) << id << ": " << res.err.Text();
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    send("to the server that gives go-aheads");
    ASSERT_TRUE(giver.value->WaitForJobs(1));
    // The old server has to release the port before the new one can bind it.
    giver.value->Stop();
    giver.value.reset();

    auto replaced = NoContinueServers::Start(port);
    ASSERT_FALSE(replaced.err) << replaced.err.Text();
    auto first = send("first to the new server");
    auto second = send("second to the new server");
    std::printf("[ figure ] %s: first job to the replaced server %lld ms, the next %lld ms\n", c.name,
                static_cast<long long>(first.count()), static_cast<long long>(second.count()));
    const kit::Duration known = o.KnownContinueTimeout;
    // Well under the 60 s answer limit, which is what a client would use up if it trusted the
    // earlier go-ahead without a bound of its own.
    EXPECT_LT(first, 20s) << "waited as long as an answer may take";
    if (c.expectWait > kit::Duration::zero()) {
      // At least 5 s shows that the long wait was used, so the go-ahead had been remembered. The
      // next job staying under 5 s shows that the single miss was enough to forget it.
      EXPECT_GE(first, known) << "the address was not known to give go-aheads";
      EXPECT_LT(second, known) << "the missed go-ahead was not noticed";
    }
  }
}

// Here the server reads everything before it refuses, so the document stands at its end, 300000,
// and has to be brought back to 0 for the resend to carry the same bytes.
TEST_F(ClientTest, FailureAfterTheWholeBodyAlsoRewinds) {
  std::string data = Bytes(300000);
  auto doc = std::make_shared<Document>(data);
  server->QueueJobAnswers({ps::JsonMessage(401, "Invalid username or password.")});
  ASSERT_TRUE(client->SendPrintJob(kit::Context(), Job(), doc, 300000).err);
  EXPECT_EQ(doc->Pos(), 0u);
  ASSERT_FALSE(client->SendPrintJob(kit::Context(), Job(), doc, 300000).err);
  auto jobs = server->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Document()->sha256, jobs[1].Document()->sha256);
  EXPECT_EQ(jobs[1].Document()->sha256, ps::Sha256Hex(data));
}

TEST_F(ClientTest, ASilentServerCannotHoldAJob) {
  auto quick = Make(server->BaseURL(), QuickOpts());
  struct Case {
    const char* name;
    ps::Answer answer;
  } cases[] = {
      {"stops reading mid-upload",
       [] {
         ps::Answer a;
         // The first case runs into the stall limit while the body is being sent, the second into
         // the limit for the answer after it.
         a.stallAfterBytes = 64 * 1024;
         return a;
       }()},
      {"never answers after the body", ps::Silent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->QueueJobAnswers({c.answer});
    // Far more than the 64 KiB the server reads, and large enough that the socket buffers cannot
    // take the rest; otherwise sending would finish and the stall would not be met.
    std::string data = Bytes(16 << 20);
    auto doc = std::make_shared<Document>(data);
    auto start = std::chrono::steady_clock::now();
    auto res = quick->SendPrintJob(kit::Context(), Job(), doc, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(res.err);
    // Both limits give the same error kind, and it must still be found beneath the text that the
    // upload puts in front.
    EXPECT_TRUE(res.err.Is(kit::httputils::ErrTimeout)) << res.err.Text();
    EXPECT_EQ(res.err.Text().rfind("an error occurred while trying to post data, error: ", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(doc->Pos(), 0u);
  }
}

TEST_F(ClientTest, ASlowServerWithinTheLimitsIsWaitedFor) {
  auto opts = Opts();
  opts.ResponseTimeout = 10s;
  auto patient = Make(server->BaseURL(), opts);
  server->QueueJobAnswers({ps::Slow(100ms, ps::OkWithToken("late"))});
  auto res = patient->SendPrintJob(kit::Context(), Job(), std::make_shared<Document>("doc"), 3);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value.Token(), "late");
}

// Only 200 means ready, so even 204, a success in HTTP, gives false. An answer with another status
// is not logged as a failed request; a server that cannot be reached is.
TEST_F(ClientTest, IsReady) {
  struct Case {
    int status;
    bool want;
  } cases[] = {{200, true}, {204, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ps::Answer a;
    a.status = c.status;
    server->SetServerConfig(a);
    EXPECT_EQ(client->IsReady(kit::Context()), c.want);
  }
  EXPECT_EQ(logs.Count("IsReady: request failed with error"), 0u);

  server->SetServerConfig(ps::Silent());
  EXPECT_FALSE(Make(server->BaseURL(), QuickOpts())->IsReady(kit::Context())) << "a silent server is given up";
  server->ReleaseSilent();
  auto url = server->BaseURL();
  server->Stop();
  // Drops whatever the silent server caused to be logged, so the line found below can only come
  // from the stopped one.
  logs.Clear();
  EXPECT_FALSE(Make(url)->IsReady(kit::Context()));
  auto line = logs.Find("IsReady: request failed with error");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::ErrorLevel);
  EXPECT_EQ(line->Field("basURL"), url);
}

TEST_F(ClientTest, QueryPrintersAndServerInfo) {
  struct Case {
    const char* name;
    ps::Answer answer;
    size_t want;
    std::string wantErr;  // '*' suffix: prefix
  } cases[] = {
      {"list", ps::Ok(R"([{"NAME":"A","authMode":"per-printer","extra":1},{"name":"B"}])"), 2, ""},
      {"empty", ps::Ok("[]"), 0, ""},
      {"null", ps::Ok("null"), 0, ""},
      {"missing page",
       [] {
         ps::Answer a;
         a.status = 404;
         return a;
       }(),
       0, "unsuccessful printer query response: 404 (404 Not Found)"},
      {"not JSON", ps::Ok("<html>"), 0, "failed to query printers: *"},
      {"empty body", ps::Ok(""), 0, "failed to query printers: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetPrinters(c.answer);
    auto res = client->QueryPrinters(kit::Context());
    // Both an empty list and a JSON null are a success with no printers, while an empty body is an
    // error.
    if (c.wantErr.empty()) {
      ASSERT_FALSE(res.err) << res.err.Text();
      EXPECT_EQ(res.value.size(), c.want);
    } else if (c.wantErr.back() == '*') {
      EXPECT_EQ(res.err.Text().rfind(c.wantErr.substr(0, c.wantErr.size() - 1), 0), 0u) << res.err.Text();
    } else {
      EXPECT_EQ(res.err.Text(), c.wantErr);
    }
  }
  server->SetPrinters(ps::Ok(R"([{"NAME":"A","authMode":"per-printer"}])"));
  auto printers = client->QueryPrinters(kit::Context());
  ASSERT_EQ(printers.value.size(), 1u);
  EXPECT_EQ(printers.value[0].Name, "A");
  EXPECT_EQ(printers.value[0].AuthMode, "per-printer");
  // Looks at the latest request, so it has to stand before the ServerInfo call, which sends
  // another.
  EXPECT_EQ(server->Requests().back().target, "/printers?ignoreCapabilities=true");

  auto info = client->ServerInfo(kit::Context());
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.Version, "test");
  EXPECT_TRUE(info.value.SignInUserPass);
  ps::Answer down;
  down.status = 503;
  server->SetServerConfig(down);
  // A bad status is reported in the same words as for the printer query, so the text does not tell
  // the two calls apart.
  EXPECT_EQ(client->ServerInfo(kit::Context()).err.Text(),
            "unsuccessful printer query response: 503 (503 Service Unavailable)");

  auto before = server->Requests().size();
  // Building without a URL succeeds; each query then fails on its own before sending, which the
  // unchanged request count confirms.
  auto empty = Make("");
  EXPECT_EQ(empty->QueryPrinters(kit::Context()).err.Text(), "no known host URL specified");
  EXPECT_EQ(empty->ServerInfo(kit::Context()).err.Text(), "no known host URL specified");
  EXPECT_EQ(server->Requests().size(), before);
}

TEST_F(ClientTest, OverridePrinterURLWithKnownHost) {
  auto opts = Opts();
  opts.OverridePrinterURLsWithKnownHost = true;
  auto overriding = Make(server->BaseURL(), opts);
  auto job = Job("Front Desk");
  // Names under .invalid never resolve, so the job can only arrive if the client replaced host and
  // port with its own server's. The path is kept, and the server decodes "Front%20Desk" from it.
  job.PrinterName = "https://elsewhere.invalid:9164/printers/Front%20Desk";
  ASSERT_FALSE(overriding->SendPrintJob(kit::Context(), job, std::make_shared<Document>("doc"), 3).err);
  EXPECT_EQ(server->Jobs().back().printer, "Front Desk");
}

TEST_F(ClientTest, StringAndClose) {
  // The age differs from run to run, so only the text before and after it is compared.
  EXPECT_EQ(client->String().rfind("versionID: test/1, age: ", 0), 0u);
  EXPECT_NE(client->String().find(", ready: true"), std::string::npos);
  EXPECT_FALSE(client->Close());
  ASSERT_TRUE(logs.Find("Closing client"));
  EXPECT_EQ(logs.Find("Closing client")->Field("versionID"), "test/1");
}

// A print server that lies about its answers on every route: each call ends
// in an error (or, for the readiness check, an answer) without holding more
// than the answer cap.
TEST(LyingServer, EveryRouteFailsWithinTheCap) {
  namespace ht = testing::httptest;
  struct Case {
    const char* name;
    ht::Lie lie;
    int status;
  };
  const Case cases[] = {
      {"huge length", ht::Lie::HugeLength, 200},        {"length of 30 digits", ht::Lie::GiantLength, 200},
      {"one gigabyte", ht::Lie::LengthOverCap, 200},    {"endless body", ht::Lie::EndlessClose, 200},
      {"endless chunks", ht::Lie::EndlessChunked, 200}, {"endless refusal", ht::Lie::EndlessChunked, 401},
      {"huge refusal", ht::Lie::HugeLength, 403},
  };
  // The peak never falls, so the difference taken at the end is how far this test pushed it beyond
  // everything the process had run before.
  int64_t peakBefore = testing::process::PeakRSSKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto liar = ht::LyingServer::Start(c.lie, c.status);
    ASSERT_FALSE(liar.err) << liar.err.Text();
    ClientOpts o;
    o.StallTimeout = 5s;
    o.ResponseTimeout = 5s;
    auto built = ClientBuilder().VersionID("test/1").WithOptions(o).Build(kit::Context(), liar.value->BaseURL());
    ASSERT_FALSE(built.err);
    auto& client = built.value;

    (void)client->IsReady(kit::Context());  // returns, whatever it makes of the answer
    EXPECT_TRUE(client->QueryPrinters(kit::Context()).err);
    EXPECT_TRUE(client->ServerInfo(kit::Context()).err);
    JobParams job;
    job.ID = "5";
    job.PrinterName = liar.value->BaseURL() + "/printers/Office";
    job.DocumentName = "a.pdf";
    std::string doc = Bytes(1 << 20);
    auto sent = client->SendPrintJob(kit::Context(), job, std::make_shared<Document>(doc), int64_t(doc.size()));
    EXPECT_TRUE(sent.err);
    // Only a 200 answer is sure to fail on its size; for the refusals it is enough that the upload
    // fails.
    if (c.status == 200) {
      EXPECT_NE(sent.err.Text().find("answer too large"), std::string::npos) << sent.err.Text();
    }
    auto seen = liar.value->Requests();
    // Readiness, printers, server information and the job make one request each: a bad answer must
    // not set off a retry.
    EXPECT_EQ(seen.size(), 4u);
  }
  int64_t grown = testing::process::PeakRSSKiB() - peakBefore;
  // A sanitizer's allocator holds back freed memory, so the peak would say little about the
  // client. Otherwise 64 MiB is the bound, far below the gigabyte that one of the answers claims.
  if (!testing::process::SanitizerAllocator()) {
    EXPECT_LT(grown, 64 * 1024) << "peak resident memory grew by " << grown << " KiB";
  }
}

}  // namespace
}  // namespace client::nimbraprint
