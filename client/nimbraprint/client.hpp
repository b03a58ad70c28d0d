// The local-network print-server client: readiness, printer listing, server
// information and job uploads over HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/api/nimbra/client.hpp"
#include "client/api/nimbra/jobparams.hpp"
#include "client/api/nimbra/printer.hpp"
#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/restclient.hpp"
#include "kit/log/log.hpp"
#include "kit/tlsutils/tlsutils.hpp"

namespace client::nimbraprint {

using namespace std::chrono_literals;

struct ClientOpts {
  // Verify the server's certificate chain and host name.
  bool ValidateCertificate = true;
  // Carried; the local-network upload is never compressed.
  bool CompressPrintJobs = false;
  // Send every job to this client's server.
  bool OverridePrinterURLsWithKnownHost = false;
  // Limit for the TCP connection, and separately for the TLS handshake.
  kit::Duration ConnectTimeout = 30s;
  // Carried; no request applies it.
  kit::Duration RequestTimeout = 30s;
  bool HTTPDebug = false;
  // When not empty, the User-Agent of every request.
  std::string HTTPUserAgent;
  std::optional<kit::log::EntryBuilder> HTTPLogger;

  // A request is given up when no byte moves for this long while the body is
  // sent or the answer received, so that a server that stops reading mid-upload
  // cannot hold a job.
  kit::Duration StallTimeout = 60s;
  // Limit from the whole request sent to the answer's headers.
  kit::Duration ResponseTimeout = 60s;
  // How long a job's document waits for the server's go-ahead ("100 Continue")
  // before it is sent anyway: many servers and proxies never send one.
  kit::Duration ExpectContinueTimeout = 1s;
  // The same wait for a server that has sent a go-ahead before: longer, so
  // that a refusal that takes it a moment still comes before the document, but
  // seconds, not the answer's limit, since another server may since have taken
  // its address (an update, a proxy) that sends none. One wait that runs out
  // makes it a server never seen to send one.
  kit::Duration KnownContinueTimeout = 3s;
  // Trusted roots (PEM) for the verification; empty: the system's roots.
  std::string RootCAPEM;
  // Checks the server's certificate at every handshake, before anything is sent
  // (the certificate pin of a server whose chain is not verified).
  kit::tlsutils::VerifyPeerFunc VerifyPeerCertificate;
};

// The prepared body of one job upload.
struct RequestDetails {
  std::shared_ptr<kit::ReadCloser> Reader;  // yields the whole multipart body
  std::string Token;                        // the remembered token to send as a bearer token, or empty
  std::string ContentType;                  // "multipart/form-data; boundary=..."
  int64_t ContentLength = 0;                // exact body size
};

// The error body of a job upload.
struct ResponseMessage {
  std::string Message;
};
// The success body of a job upload.
struct ResponseToken {
  std::string Token;
};
kit::Error FromJSON(const kit::jsonutil::Json& j, ResponseMessage& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, ResponseToken& out);

struct QueryTexts;

class Client final : public api::nimbra::Client {
 public:
  bool IsReady(const kit::Context& ctx) override;
  kit::Result<std::vector<api::nimbra::Printer>> QueryPrinters(const kit::Context& ctx) override;
  // Reads the content but never closes it. After a failed upload the content
  // stands where it stood before the call when it can seek, so that the job can
  // be sent again with the same bytes.
  kit::Result<api::nimbra::JobResponse> SendPrintJob(const kit::Context& ctx, api::nimbra::JobParams params,
                                                     std::shared_ptr<kit::Reader> content, int64_t length) override;
  kit::Result<api::nimbra::ServerInfo> ServerInfo(const kit::Context& ctx) override;
  kit::Error Close();
  // "versionID: %s, age: %v, ready: %t".
  std::string String() const;

  const std::string& BaseURL() const { return baseURL_; }
  const ClientOpts& Options() const { return opts_; }

 private:
  friend class ClientBuilder;
  Client() = default;

  std::string printerURL(const api::nimbra::JobParams& job) const;
  kit::Result<RequestDetails> writePayload(std::shared_ptr<kit::Reader> content, int64_t length,
                                           const api::nimbra::JobParams& job) const;
  kit::Result<kit::httputils::Response> get(const std::string& url);
  // GET of baseURL + path with a 200 answer decoded from JSON.
  template <class T>
  kit::Result<T> query(const kit::Context& ctx, const std::string& path, const QueryTexts& texts);

  std::string baseURL_;
  std::string versionID_;
  std::chrono::steady_clock::time_point created_;
  ClientOpts opts_;
  bool ready_ = false;
  kit::Context ctx_;
  kit::log::EntryBuilder log_;
  std::shared_ptr<kit::httputils::RestClient> httpClient_;
  std::mutex mu_;
};

class ClientBuilder {
 public:
  ClientBuilder VersionID(std::string versionID) const;
  ClientBuilder WithOptions(ClientOpts opts) const;
  kit::Result<std::shared_ptr<Client>> Build(const kit::Context& ctx, std::string baseURL) const;

 private:
  std::string versionID_;
  ClientOpts opts_;
};

// The error an answer to a job upload stands for (none below 400).
kit::Error checkResponseError(int status, const std::string& statusLine, const std::string& body);
// The job's answer from a successful upload's body.
kit::Result<api::nimbra::JobResponse> processResponse(const std::string& body, const std::string& jobID);

}  // namespace client::nimbraprint
