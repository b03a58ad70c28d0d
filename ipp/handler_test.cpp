#include "ipp/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "ipp/decoder.hpp"
#include "ipp/servicetest_util.hpp"
#include "kit/httpserver/header.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/log/log.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"
#include "testing/ippwire/ippwire.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/process/process.hpp"

namespace ipp {
namespace {

using servicetest::JobStateIs;
using servicetest::MockPrintSys;
using servicetest::ReqBuilder;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

enum class Framing { ContentLength, Chunked };

std::string PostText(const std::string& body, Framing framing, const std::string& target = "/ipp/print") {
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n";
  if (framing == Framing::ContentLength) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Small chunks first, so the decoder meets chunk borders inside the attributes.
  for (size_t at = 0, n = 0; at < body.size(); at += n) {
    n = at < 256 ? 7 : 65536;
    std::string piece = body.substr(at, n);
    out += kit::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The requests are written before the port is known: a bare
// "Host: 127.0.0.1" gets it here.
std::string WithPort(std::string text, int port) {
  const std::string bare = "\r\nHost: 127.0.0.1\r\n";
  if (size_t at = text.find(bare); at != std::string::npos && at < text.find("\r\n\r\n")) {
    text.replace(at, bare.size(), "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  return text;
}

// Sends one request on a fresh connection and reads the answer.
testing::httptest::RawResponse Exchange(int port, std::string text) {
  auto conn = testing::httptest::RawConn::Dial(port);
  EXPECT_FALSE(conn.err);
  if (conn.err) return {};
  text = WithPort(std::move(text), port);
  EXPECT_FALSE(conn.value->Send(text));
  auto resp = conn.value->ReadResponse();
  EXPECT_FALSE(resp.err) << resp.err.Text();
  return resp.value;
}

// The IPP status of an answer body: an answer decodes as a message whose
// operation slot holds the status.
Status StatusOf(const std::string& body) {
  auto parsed = ParseRequest(std::make_shared<kit::StringReader>(body), static_cast<int64_t>(body.size()));
  EXPECT_FALSE(parsed.err) << parsed.err.Text();
  return parsed.err ? Status(-1) : parsed.value->OperationID;
}

struct Service {
  std::shared_ptr<NiceMock<MockPrintSys>> printSys = std::make_shared<NiceMock<MockPrintSys>>();
  std::shared_ptr<defaultOperationHandler> ops;
  std::atomic<int> exchanges{0};
  std::unique_ptr<testing::httptest::TestServer> server;

  explicit Service(RequestHandler custom = nullptr) {
    OperationOptions o;
    o.clock = std::make_shared<ManualClock>();
    ops = std::make_shared<defaultOperationHandler>(printSys, o);
    ON_CALL(*printSys, GetJobAttributes(_)).WillByDefault(Return(JobStateIs(9)));
    ON_CALL(*printSys, GetPrinterAttr(_)).WillByDefault([](const std::string& name) {
      auto p = std::make_shared<PrinterAttributes>();
      p->PrinterName = name;
      return PrintSys::PrinterResult{p, true};
    });
    kit::httpserver::Handler ipp = HandlerWrapper(custom ? custom : DefaultRequestHandler(ops));
    // Each exchange's context carries a log builder naming the exchange, as the listener's logging step does.
    server = testing::httptest::NewServer([this, ipp](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
      r.SetContext(kit::log::WithFields("exchange", ++exchanges).NewContext(r.Context()));
      ipp(w, r);
    });
    EXPECT_FALSE(server->StartError());
  }
  int Port() const { return server->Port(); }
};

TEST(HTTPHandler, UndecodableBodiesAre400WithoutBody) {
  Service s;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"GET without body", "GET /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n\r\n"},
      {"empty POST", PostText("", Framing::ContentLength)},
      {"cut inside the request id", PostText(std::string("\x02\x00\x00\x0b\x00\x00", 6), Framing::Chunked)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Exchange(s.Port(), c.text);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "");
    EXPECT_FALSE(resp.header.Has("Content-Type"));
    EXPECT_FALSE(resp.header.Has("Server"));
  }
}

// A web page can reach the listener too: it can send a simple POST (text,
// form or multipart body, its own Origin) or rebind its name to 127.0.0.1.
TEST(HTTPHandler, OnlyThisMachinesIPPClientsAreServed) {
  Service s;
  EXPECT_CALL(*s.printSys, Print(_)).Times(0);
  const std::string port = std::to_string(s.Port());
  const std::string job = ReqBuilder(OpPrintJob).Printer().Wire();
  struct Case {
    const char* name;
    std::string host, headers;
    int want;
  };
  const Case cases[] = {
      {"rebound name", "attacker.example:" + port, "Content-Type: application/ipp\r\n", 403},
      {"no port", "localhost", "Content-Type: application/ipp\r\n", 403},
      {"page elsewhere", "127.0.0.1:" + port, "Content-Type: application/ipp\r\nOrigin: http://attacker.example\r\n",
       403},
      {"text body", "127.0.0.1:" + port, "Content-Type: text/plain\r\n", 415},
      {"form body", "127.0.0.1:" + port, "Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"no type", "127.0.0.1:" + port, "", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Exchange(s.Port(), kit::Sprintf("POST /ipp/print HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %d\r\n\r\n%s",
                                                c.host, c.headers, job.size(), job));
    EXPECT_EQ(resp.status, c.want);
    EXPECT_EQ(resp.header.Get("Server"), "") << "answered as IPP";
  }
  // What CUPS and ipptool send.
  auto asCups = Exchange(s.Port(), kit::Sprintf("POST /ipp/print HTTP/1.1\r\nHost: localhost:%s\r\nContent-Type: "
                                                "application/ipp\r\nContent-Length: %d\r\n\r\n%s",
                                                port, ReqBuilder(OpGetPrinterAttributes).Printer().Wire().size(),
                                                ReqBuilder(OpGetPrinterAttributes).Printer().Wire()));
  EXPECT_EQ(asCups.status, 200);
}

TEST(HTTPHandler, AnswersCarryTheFixedHeadersAndAnExactLength) {
  Service s;
  for (Framing f : {Framing::ContentLength, Framing::Chunked}) {
    auto resp = Exchange(s.Port(), PostText(ReqBuilder(OpGetPrinterAttributes).Printer().Wire(), f));
    ASSERT_EQ(resp.status, 200);
    std::vector<std::pair<std::string, std::string>> ipp;
    for (const auto& [k, v] : resp.header.Fields())
      if (k != "Date") ipp.emplace_back(k, v);
    EXPECT_THAT(ipp, ::testing::IsSupersetOf(std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "application/ipp"},
                         {"Connection", "Keep-Alive"},
                         {"Keep-Alive", "timeout=10"},
                         {"Server", "CUPS/2.1 IPP/2.1"},
                         {"Accept-Encoding", "gzip,deflate,identity"},
                         {"X-Frame-Options", "DENY"},
                         {"Content-Security-Policy", "frame-ancestors 'none'"},
                         {"Content-Length", std::to_string(resp.body.size())}}));
    EXPECT_FALSE(resp.chunked);
    EXPECT_EQ(StatusOf(resp.body), StatusOk);
  }
}

// A client of IPP/1.0 is answered in HTTP/1.0, on a connection that stays
// open (CUPS's back end then sends its document with a Content-Length);
// every later IPP version in HTTP/1.1.
TEST(HTTPHandler, IPP10RequestsAreAnsweredInHTTP10) {
  Service s;
  struct Case {
    int8_t major, minor;
    std::string statusLine;
  };
  const Case cases[] = {
      {1, 0, "HTTP/1.0 200 OK"}, {1, 1, "HTTP/1.1 200 OK"}, {2, 0, "HTTP/1.1 200 OK"}, {2, 2, "HTTP/1.1 200 OK"}};
  auto conn = testing::httptest::RawConn::Dial(s.Port());
  ASSERT_FALSE(conn.err);
  for (const auto& c : cases) {
    SCOPED_TRACE(kit::Sprintf("IPP/%d.%d", c.major, c.minor));
    for (Operation op : {OpGetPrinterAttributes, OpValidateJob}) {
      std::string wire = ReqBuilder(op).Version(c.major, c.minor).Printer().User("alice").Wire();
      ASSERT_FALSE(conn.value->Send(WithPort(PostText(wire, Framing::ContentLength), s.Port())));
      auto resp = conn.value->ReadResponse();
      ASSERT_FALSE(resp.err) << resp.err.Text();
      EXPECT_EQ(resp.value.statusLine, c.statusLine);
      EXPECT_TRUE(kit::httpserver::HeaderHasToken(resp.value.header, "Connection", "keep-alive"));
      EXPECT_EQ(resp.value.header.Get("Content-Length"), std::to_string(resp.value.body.size()));
      // An IPP/1.0 Validate-Job gets a success above
      // successful-ok-conflicting-attributes, for CUPS's back end.
      const bool ipp10Validate = op == OpValidateJob && c.major == 1 && c.minor == 0;
      EXPECT_EQ(StatusOf(resp.value.body), ipp10Validate ? StatusOkIgnoredSubscriptions : StatusOk);
    }
  }
}

TEST(HTTPHandler, IPPErrorsGoOutWith200AndFormatNotSupportedWith424) {
  struct Case {
    const char* name;
    Status ipp;
    int http;
  };
  const Case cases[] = {
      {"ok", StatusOk, 200},
      {"bad request", StatusErrorBadRequest, 200},
      {"internal error", StatusErrorInternal, 200},
      {"document format not supported", StatusErrorDocumentFormatNotSupported, 424},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s([&](const std::shared_ptr<Request>& r, Response& resp) {
      resp.Version = r->Version;
      resp.RequestID = r->RequestID;
      resp.StatusCode = c.ipp;
    });
    auto resp = Exchange(s.Port(), PostText(ReqBuilder(OpPrintJob).Printer().Wire(), Framing::ContentLength));
    EXPECT_EQ(resp.status, c.http);
    EXPECT_EQ(resp.header.Get("Server"), "CUPS/2.1 IPP/2.1");
    EXPECT_EQ(StatusOf(resp.body), c.ipp);
  }
}

TEST(HTTPHandler, AnAnswerThatDoesNotEncodeIs500WithoutBody) {
  testing_logcapture::LogCapture logs;
  Service s([](const std::shared_ptr<Request>&, Response& resp) {
    resp.OperationAttrGroup.push_back(servicetest::MakeAttr("job-name", TagName, {int64_t{7}}));
  });
  auto resp = Exchange(s.Port(), PostText(ReqBuilder(OpGetJobs).Wire(), Framing::ContentLength));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "");
  EXPECT_THAT(logs.AllText(), ::testing::HasSubstr("handler: Failed to write response. err="));
}

TEST(HTTPHandler, PrintJobStreamsTheDocumentToTheBackEnd) {
  const std::string document(300000, 'd');
  for (Framing f : {Framing::ContentLength, Framing::Chunked}) {
    SCOPED_TRACE(f == Framing::Chunked ? "chunked" : "content-length");
    Service s;
    std::string got;
    int64_t remaining = -2;
    EXPECT_CALL(*s.printSys, Print(_)).WillOnce([&](std::shared_ptr<Job> j) {
      remaining = j->DocumentContentReader->RemainingContentLength();
      got = kit::ReadAll(*j->DocumentContentReader).value;
      return kit::Result<std::string>(std::string("b-1"));
    });
    std::string wire = ReqBuilder(OpPrintJob).Printer().User("alice").Wire();
    auto resp = Exchange(s.Port(), PostText(wire + document, f));
    ASSERT_EQ(resp.status, 200);
    EXPECT_EQ(StatusOf(resp.body), StatusOk);
    EXPECT_EQ(got.size(), document.size());
    EXPECT_TRUE(got == document);
    EXPECT_EQ(remaining, f == Framing::Chunked ? -1 : static_cast<int64_t>(document.size()));
  }
}


// Twenty clients at once, each sending 8 MiB of one-byte-name attributes (the
// shape whose decoded form is largest): each is refused after a bounded part
// of its bytes, and the listener's memory stays flat.
TEST(HTTPHandler, LargeAttributeRequestsAreRefusedWithinBoundedMemory) {
  Service s;
  const std::string head = ReqBuilder(OpPrintJob).Printer().Wire();
  std::string block;
  const std::string record = testing_ippwire::Wire().Value(0x44, "a", "").str();
  while (block.size() < (64u << 10)) block += record;
  const size_t total = size_t{8} << 20;
  int64_t before = testing::process::PeakRSSKiB();
  std::vector<int> statuses(20, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 20; ++i) {
      clients.emplace_back([&, i] {
        auto conn = testing::httptest::RawConn::Dial(s.Port());
        if (conn.err) return;
        std::string start = WithPort("POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                                     "Content-Length: " + std::to_string(total) + "\r\n\r\n" + head.substr(0, head.size() - 1),
                                     s.Port());
        if (conn.value->Send(start)) return;
        // The server answers and stops reading long before the end.
        for (size_t sent = start.size(); sent < total; sent += block.size()) {
          if (conn.value->Send(block)) break;
        }
        // The answer, unless the close after it came first and took it along.
        auto resp = conn.value->ReadResponse();
        statuses[i] = resp.Ok() ? resp.value.status : -1;
      });
    }
  }
  int64_t grown = testing::process::PeakRSSKiB() - before;
  ::testing::Test::RecordProperty("peak_rss_growth_KiB", std::to_string(grown));
  for (int st : statuses) EXPECT_TRUE(st == 400 || st == -1) << st;
  if (!testing::process::SanitizerAllocator()) {
    EXPECT_LT(grown, 64 * 1024) << "peak resident memory grew by " << grown << " KiB";
  }
}

// The listener stays open to printing while hundreds of connections sit idle
// after their answer or never finish their headers.
TEST(HTTPHandler, PrintJobIsServedBesideHundredsOfIdleAndHalfSentConnections) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Service s;
  EXPECT_CALL(*s.printSys, Print(_)).WillOnce([](std::shared_ptr<Job> j) {
    (void)kit::ReadAll(*j->DocumentContentReader);
    return kit::Result<std::string>(std::string("b-1"));
  });
  std::vector<std::unique_ptr<testing::httptest::RawConn>> held;
  const std::string query =
      WithPort(PostText(ReqBuilder(OpGetPrinterAttributes).Printer().Wire(), Framing::ContentLength), s.Port());
  for (int i = 0; i < 300; ++i) {
    auto conn = testing::httptest::RawConn::Dial(s.Port());
    ASSERT_FALSE(conn.err) << conn.err.Text();
    ASSERT_FALSE(conn.value->Send(query));
    auto resp = conn.value->ReadResponse();
    ASSERT_FALSE(resp.err) << "idle connection " << i << ": " << resp.err.Text();
    held.push_back(std::move(conn.value));
  }
  for (int i = 0; i < 300; ++i) {
    auto conn = testing::httptest::RawConn::Dial(s.Port());
    ASSERT_FALSE(conn.err) << conn.err.Text();
    ASSERT_FALSE(conn.value->Send("POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"));
    held.push_back(std::move(conn.value));
  }

  // The listener makes room for those beyond its cap by closing the ones that
  // waited longest; the Print-Job then finds it as full as it stays.
  size_t closed = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       closed < held.size() - 256 && std::chrono::steady_clock::now() < until;) {
    closed = 0;
    for (auto& c : held) closed += c && c->ClosedWithin(std::chrono::milliseconds(0)) ? 1 : 0;
  }
  EXPECT_GE(closed, held.size() - 256);

  auto start = std::chrono::steady_clock::now();
  std::string wire = ReqBuilder(OpPrintJob).Printer().User("alice").Wire();
  auto resp = Exchange(s.Port(), PostText(wire + std::string(1000, 'd'), Framing::ContentLength));
  auto took = std::chrono::steady_clock::now() - start;
  ::testing::Test::RecordProperty(
      "print_job_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(StatusOf(resp.body), StatusOk);
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                           << " ms";
}

// Send-Document reads what Create-Job stored after the Create-Job exchange is
// over: the stored request must still be whole, its body must refuse reads,
// and the job handed over must not carry the ended exchange's cancellation.
TEST(HTTPHandler, SendDocumentAfterTheCreateJobExchangeEnded) {
  Service s;
  auto created = Exchange(s.Port(), PostText(ReqBuilder(OpCreateJob).Printer().User("alice").Wire(),
                                             Framing::ContentLength));
  ASSERT_EQ(StatusOf(created.body), StatusOk);
  auto stored = s.ops->jobStore()->GetJob(1);
  ASSERT_FALSE(stored.err);
  ASSERT_EQ(stored.value.IPPRequests.size(), 1u);
  const auto& creating = stored.value.IPPRequests[0];
  // The server cancels an exchange's context once its handler has returned,
  // which may come just after the client has the answer.
  for (int i = 0; i < 10000 && !creating->HTTPRequest->Context.Done(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(creating->HTTPRequest->Context.Done());
  // The record keeps nothing of the ended exchange's body.
  EXPECT_FALSE(creating->Reader);
  EXPECT_TRUE(creating->JobAttrGroup.empty());
  char buf[8];

  std::shared_ptr<Job> printed;
  std::string document;
  bool liveDuringPrint = false;
  std::string loggedAs;
  EXPECT_CALL(*s.printSys, Print(_)).WillOnce([&](std::shared_ptr<Job> j) {
    printed = j;
    liveDuringPrint = !j->IPPRequests[0]->HTTPRequest->Context.Done();
    loggedAs = kit::log::FromContext(j->IPPRequests[0]->HTTPRequest->Context).fields().Get("exchange")->ToString();
    document = kit::ReadAll(*j->DocumentContentReader).value;
    return kit::Result<std::string>(std::string("b-1"));
  });
  auto sent = Exchange(s.Port(), PostText(ReqBuilder(OpSendDocument)
                                              .Printer()
                                              .JobID(1)
                                              .User("alice")
                                              .Op("last-document", TagBoolean, true)
                                              .Wire() +
                                              "the document",
                                          Framing::Chunked));
  ASSERT_EQ(StatusOf(sent.body), StatusOk);
  ASSERT_TRUE(printed);
  EXPECT_EQ(document, "the document");
  EXPECT_TRUE(liveDuringPrint);
  EXPECT_EQ(loggedAs, "1");  // the job logs with the Create-Job exchange's fields
  ASSERT_EQ(printed->IPPRequests.size(), 2u);
  EXPECT_EQ(printed->IPPRequests[0]->HTTPRequest->RequestURI, "/ipp/print");
  EXPECT_EQ(printed->IPPRequests[0]->RequestID, creating->RequestID);

  // The back end may keep the job; once this exchange is over too, its reader fails cleanly.
  EXPECT_TRUE(kit::Is(printed->DocumentContentReader->Read(buf).err, kit::httpserver::ErrBodyReadAfterClose));
  // Pollers read the jobs' log fields long after the exchanges.
  EXPECT_EQ(printed->logFields().map().at("requestURI").ToString(), "/ipp/print");
}

}  // namespace
}  // namespace ipp
