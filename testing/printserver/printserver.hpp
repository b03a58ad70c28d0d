// A print server for tests, over HTTPS on a free loopback port: "/server-config",
// "/printers" and "/printers/{name}/jobs" with scripted answers. It reads each
// job's multipart body as a stream, hashes the document and records what came.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/header.hpp"
#include "kit/httpserver/server.hpp"
#include "testing/printserver/multipart_reader.hpp"

namespace testing_printserver {

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType;  // empty: no Content-Type header
  // Answer before reading any of the request body.
  bool beforeBody = false;
  // Wait this long before answering (after the body, unless beforeBody: then before reading any).
  kit::Duration delay{0};
  // Never answer: hold the request until the server stops.
  bool silent = false;
  // Read the body at most this many bytes, then stall without answering (-1: read all).
  int64_t stallAfterBytes = -1;
  // Once this many bytes of the body are read (and reading goes on at full
  // speed), SIGKILL the process killPid: a client killed mid-upload (-1: never).
  int64_t killAtBytes = -1;
  int killPid = 0;
};

Answer Ok(std::string body = "", std::string contentType = "");
// 200 with a JSON body {"t": token}.
Answer OkWithToken(std::string token);
// status with a JSON body {"message": message}.
Answer JsonMessage(int status, std::string message);
// 500 with an HTML page.
Answer HtmlError(int status = 500);
Answer Silent();
// a, sent after waiting for delay.
Answer Slow(kit::Duration delay, Answer a = Ok());
// A 401 with {"message": message} sent before the body is read.
Answer EarlyUnauthorized(std::string message = "Authentication required");

// A request as the server saw it.
struct Seen {
  std::string method;
  std::string target;
  kit::httpserver::Header header;
  int64_t contentLength = 0;
};

// One job upload.
struct ReceivedJob {
  Seen request;
  std::string printer;  // the {name} segment, decoded
  ReceivedForm form;    // the parts read (complete when formErr is empty)
  kit::Error formErr;
  int64_t bodyBytesRead = 0;
  bool answeredBeforeBody = false;
  int status = 0;  // of the answer; 0 while none was given (a stalled or silent one)
  // When the job was recorded: once its body was read, just before its answer.
  std::chrono::system_clock::time_point recordedAt;

  // The document part, or nullptr.
  const ReceivedPart* Document() const { return form.Find("printDocument"); }
};

enum class CertKind {
  SelfSigned,  // a certificate that no client trusts
  CASigned,    // signed by the test CA (CAPem); valid for 127.0.0.1 and localhost
  None,        // plain HTTP
};

struct PrintServerOptions {
  CertKind cert = CertKind::SelfSigned;
  // 0: a free port. A test that must show a different server at an address
  // already used passes the port of a server it stopped.
  int port = 0;
  // Idle and read limits of the server, so that a stalled client cannot hold a test.
  kit::Duration readTimeout = std::chrono::seconds(60);
  // The certificate and key to serve with (PEM) in place of cert's; a server
  // started again with the same pair is the same server to a client that pinned it.
  std::string certPem, keyPem;
  // When set, the content of each job's file parts is also written here, as
  // "job-<n>-<printer>-<file name>" (ReceivedPart::savedAs).
  std::string documentsDir;
};

class PrintServer {
 public:
  static kit::Result<std::unique_ptr<PrintServer>> Start(PrintServerOptions options = {});
  ~PrintServer();
  PrintServer(const PrintServer&) = delete;
  PrintServer& operator=(const PrintServer&) = delete;

  // "https://127.0.0.1:port" (http for CertKind::None).
  std::string BaseURL() const;
  int Port() const;
  // The PEM of the test CA that signs CASigned servers (the same for every server of the process).
  static kit::Result<std::string> CAPem();
  // The SHA-256 of this server's public key.
  std::array<uint8_t, 32> KeyPin() const;

  // Answers of the next job uploads, in order; when none is left, the
  // printer's own answer (SetPrinterAnswer), else Ok().
  void QueueJobAnswers(std::vector<Answer> answers);
  // The answer of every upload to that printer (the {name} segment) that the queue does not answer.
  void SetPrinterAnswer(const std::string& printer, Answer a);
  // The answer of every "/server-config" and "/printers" request and of "/" itself.
  void SetServerConfig(Answer a);
  void SetPrinters(Answer a);
  void SetRoot(Answer a);

  std::vector<ReceivedJob> Jobs() const;
  // Every request, in order of arrival.
  std::vector<Seen> Requests() const;
  // How many requests arrived for a path ("/server-config"), query ignored.
  size_t Count(std::string_view path) const;
  // Waits until n jobs are recorded; false after the limit.
  bool WaitForJobs(size_t n, kit::Duration limit = std::chrono::seconds(10)) const;
  // Lets silent answers go (they answer 503) and refuses nothing else.
  void ReleaseSilent();
  // Stops the server at once; requests in flight end.
  void Stop();

  struct Impl;

 private:
  explicit PrintServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing_printserver
