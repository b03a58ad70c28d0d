#include "client/nimbraprint/client.hpp"

#include <algorithm>

#include "client/api/nimbra/error.hpp"
#include "client/nimbraclient/printer_url.hpp"
#include "client/nimbraprint/multipart.hpp"
#include "kit/httputils/answer.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace client::nimbraprint {

using api::nimbra::JobParams;
using api::nimbra::JobResponse;
using api::nimbra::Printer;
namespace nimbra = api::nimbra;

namespace {

constexpr std::string_view kClientType = "Internet Print Provider";

// The answers of this API are small: they are read through the answer cap.
// With a declared length the read does not wait for the end of the exchange,
// which for an answer that came while the request body was still being sent may be far off.
using kit::httputils::ReadAnswer;

kit::Result<std::string> ReadBody(const kit::httputils::Response& resp) {
  auto body = ReadAnswer(resp);
  resp.Close();
  return body;
}

kit::Error WellKnown(std::string_view text) { return nimbra::Error(std::string(text)).ToError(); }

}  // namespace

kit::Error FromJSON(const kit::jsonutil::Json& j, ResponseMessage& out) {
  return kit::jsonutil::ObjectReader(j, "ResponseMessage").Read("message", out.Message).Err();
}

kit::Error FromJSON(const kit::jsonutil::Json& j, ResponseToken& out) {
  return kit::jsonutil::ObjectReader(j, "ResponseToken").Read("t", out.Token).Err();
}

ClientBuilder ClientBuilder::VersionID(std::string versionID) const {
  ClientBuilder b = *this;
  b.versionID_ = std::move(versionID);
  return b;
}

ClientBuilder ClientBuilder::WithOptions(ClientOpts opts) const {
  ClientBuilder b = *this;
  b.opts_ = std::move(opts);
  return b;
}

kit::Result<std::shared_ptr<Client>> ClientBuilder::Build(const kit::Context& ctx, std::string baseURL) const {
  auto log = kit::log::FromContext(ctx).WithFields("versionID", versionID_);
  log.WithFields("ValidateCertificate", opts_.ValidateCertificate, "ConnectTimeout", opts_.ConnectTimeout)
      .Info("Creating client...");

  kit::httputils::TransportConfig cfg;
  cfg.DialTimeout = opts_.ConnectTimeout;
  cfg.TLSHandshakeTimeout = opts_.ConnectTimeout;
  cfg.TLSClientConfig.InsecureSkipVerify = !opts_.ValidateCertificate;
  cfg.TLSClientConfig.RootCAPEM = opts_.RootCAPEM;
  cfg.TLSClientConfig.VerifyPeerCertificate = opts_.VerifyPeerCertificate;
  cfg.Proxy = {};  // straight to the server
  cfg.ForceAttemptHTTP2 = false;
  cfg.StallTimeout = opts_.StallTimeout;
  cfg.ResponseHeaderTimeout = opts_.ResponseTimeout;
  // A server that refuses a job (sign-in needed) should answer before any of
  // the document is sent, or a document streamed from the queue cannot be
  // kept for sending after sign-in. One that has never sent a go-ahead gets
  // the document after a short wait, as HTTP lets a client do; one that has
  // is waited for a little longer.
  cfg.ExpectContinueTimeout = opts_.ExpectContinueTimeout;
  // Never longer than an answer may take.
  cfg.KnownContinueTimeout = opts_.ResponseTimeout > kit::Duration::zero()
                                 ? std::min(opts_.KnownContinueTimeout, opts_.ResponseTimeout)
                                 : opts_.KnownContinueTimeout;
  auto rest = kit::httputils::NewRestClient(std::make_shared<kit::httputils::Transport>(std::move(cfg)), 0,
                                            opts_.HTTPUserAgent);
  if (rest.err) return kit::Errorf("failed to create REST client: %w", rest.err);
  if (opts_.HTTPDebug) rest.value->SetDebug(true);
  if (opts_.HTTPLogger) rest.value->SetLogger(*opts_.HTTPLogger);

  std::shared_ptr<Client> c(new Client());
  c->baseURL_ = std::move(baseURL);
  c->versionID_ = versionID_;
  c->created_ = std::chrono::steady_clock::now();
  c->opts_ = opts_;
  c->ready_ = true;
  c->ctx_ = log.NewContext(ctx);
  c->log_ = log;
  c->httpClient_ = std::move(rest.value);
  log.Debug("Created client.");
  return c;
}

kit::Result<kit::httputils::Response> Client::get(const std::string& url) {
  auto req = kit::httputils::NewRequest(kit::Context::Background(), "GET", url);
  if (req.err) return req.err;
  return httpClient_->Do(std::move(req.value));
}

bool Client::IsReady(const kit::Context& ctx) {
  auto log = kit::log::FromContext(ctx).WithFields("basURL", baseURL_);
  auto resp = get(baseURL_ + "/server-config");
  if (resp.err) {
    log.WithError(resp.err).Error("IsReady: request failed with error");
    return false;
  }
  kit::httputils::DrainAndClose(resp.value);
  return resp.value.StatusCode == 200;
}

// The log and error texts of one JSON query.
struct QueryTexts {
  const char* noAnswerLog;
  const char* failure;  // "...: %w"
  const char* statusLog;
  const char* decodeLog;
};

template <class T>
kit::Result<T> Client::query(const kit::Context& ctx, const std::string& path, const QueryTexts& texts) {
  auto log = kit::log::FromContext(ctx).WithFields("basURL", baseURL_);
  if (baseURL_.empty()) return kit::Error::New("no known host URL specified");
  auto resp = get(baseURL_ + path);
  if (resp.err) {
    log.WithError(resp.err).Error(texts.noAnswerLog);
    return kit::Errorf(texts.failure, resp.err);
  }
  auto body = ReadBody(resp.value);
  if (resp.value.StatusCode != 200) {
    log.WithFields("StatusCode", resp.value.StatusCode).Error(texts.statusLog);
    return kit::Errorf("unsuccessful printer query response: %d (%s)", resp.value.StatusCode, resp.value.Status);
  }
  T out{};
  kit::Error err = body.err;
  if (!err) err = kit::jsonutil::Unmarshal(body.value, out);
  if (err) {
    log.WithError(err).Error(texts.decodeLog);
    return kit::Errorf(texts.failure, err);
  }
  return out;
}

kit::Result<std::vector<Printer>> Client::QueryPrinters(const kit::Context& ctx) {
  static constexpr QueryTexts kTexts{"Failed to send printer query HTTP request", "failed to query printers: %w",
                                     "Printer query resulted in unsuccessful response",
                                     "Failed to unmarshal printers response body"};
  return query<std::vector<Printer>>(ctx, "/printers?ignoreCapabilities=true", kTexts);
}

kit::Result<nimbra::ServerInfo> Client::ServerInfo(const kit::Context& ctx) {
  static constexpr QueryTexts kTexts{"Failed to send HTTP request", "failed to query server info: %w",
                                     "Unsuccessful response returned", "Failed to response body"};
  return query<nimbra::ServerInfo>(ctx, "/server-config", kTexts);
}

std::string Client::printerURL(const JobParams& job) const {
  if (opts_.OverridePrinterURLsWithKnownHost && !job.PrinterName.starts_with(baseURL_)) {
    log_.WithFields("baseURL", baseURL_, "printerURL", job.PrinterName).Debug("Override printer URL with known host");
    return nimbraclient::PrinterURL(baseURL_, job.PrinterNameOnly());
  }
  return job.PrinterName;
}

kit::Result<RequestDetails> Client::writePayload(std::shared_ptr<kit::Reader> content, int64_t length,
                                                 const JobParams& job) const {
  std::vector<FormField> fields = {
      {"mediaHeightMicrons", job.MediaHeightMicrons},
      {"mediaWidthMicrons", job.MediaWidthMicrons},
      {"documentName", job.DocumentName},
      {"copies", job.Copies},
      {"color", job.Color},
      {"duplex", job.Duplex},
      {"remember", job.Remember},
  };
  RequestDetails details;
  // Both parts of a user name and password travel in the form and win over a token.
  if (job.Credentials.Username.empty() || job.Credentials.Password.empty()) {
    details.Token = job.RememberedToken;
  } else {
    fields.push_back({"username", job.Credentials.Username});
    fields.push_back({"password", job.Credentials.Password});
  }
  auto body = MultipartBody::New(fields, "printDocument", job.DocumentName, std::move(content), length);
  if (body.err) return kit::Errorf("multipart writer could not be created, error: %w", body.err);
  details.ContentType = body.value->ContentType();
  details.ContentLength = body.value->ContentLength();
  details.Reader = std::move(body.value);
  return details;
}

kit::Error checkResponseError(int status, const std::string& statusLine, const std::string& body) {
  if (status < 400) return {};
  if (!body.empty()) {
    ResponseMessage msg;
    if (auto err = kit::jsonutil::Unmarshal(body, msg))
      return kit::Errorf("could not process response, error: %w", err);
    if (msg.Message == "Invalid username or password.") return WellKnown(nimbra::ErrTextUserPasswordAuthFailed);
    if (msg.Message == "Authentication required") return WellKnown(nimbra::ErrTextUserPasswordRequired);
    if (msg.Message == "invalid user token: signature is invalid") return WellKnown(nimbra::ErrTextSignInAuthFailed);
  }
  if (status == 401) return WellKnown(nimbra::ErrTextUserPasswordRequired);
  if (status == 403) return WellKnown(nimbra::ErrTextUserAccessNotAuthorised);
  return kit::Errorf("an error occurred while sending the print job, status: %s", statusLine);
}

kit::Result<JobResponse> processResponse(const std::string& body, const std::string& jobID) {
  if (body.empty()) return JobResponse{jobID, ""};
  ResponseToken tok;
  if (auto err = kit::jsonutil::Unmarshal(body, tok)) return kit::Errorf("could not process response, error: %w", err);
  return JobResponse{jobID, tok.Token};
}

kit::Result<JobResponse> Client::SendPrintJob(const kit::Context& ctx, JobParams job,
                                              std::shared_ptr<kit::Reader> content, int64_t length) {
  auto log = kit::log::FromContext(ctx).WithFields("jobID", job.ID, "serverURL", baseURL_, "printerURL",
                                                   job.PrinterName, "contentSizeKiB", length / 1024);
  kit::Error invalid;
  if (job.PrinterName.empty()) invalid = kit::Error::New("printer URL must be specified");
  // A negative length cannot become an exact Content-Length.
  else if (!content || length <= 0)
    invalid = kit::Error::New("print content and size must be specified");
  if (invalid) return kit::Errorf("content or necessary parameters were missing, error: %w", invalid);

  log.Debug("Sending print job...");
  auto payload = writePayload(content, length, job);
  if (payload.err) {
    log.WithError(payload.err).Error("Error in creating multipart writer");
    return kit::Errorf("could not create a payload for this job, error: %w", payload.err);
  }
  auto body = std::static_pointer_cast<MultipartBody>(payload.value.Reader);

  auto result = [&]() -> kit::Result<JobResponse> {
    auto req = kit::httputils::NewRequest(kit::Context::Background(), "POST", printerURL(job) + "/jobs");
    if (req.err) return kit::Errorf("an error occurred while trying to post data, error: %w", req.err);
    req.value.Header.Set("Content-Type", payload.value.ContentType);
    req.value.Header.Set("client-type", kClientType);
    if (!payload.value.Token.empty()) req.value.Header.Set("Authorization", "Bearer " + payload.value.Token);
    // A server that refuses the job (sign-in needed) can say so before any of
    // the document is sent, whatever its size.
    req.value.Header.Set("Expect", "100-continue");
    req.value.SetBody(payload.value.Reader, payload.value.ContentLength);

    auto resp = httpClient_->Do(std::move(req.value));
    if (resp.err) return kit::Errorf("an error occurred while trying to post data, error: %w", resp.err);
    auto answer = ReadAnswer(resp.value);
    // Answered: whatever of the document is not sent yet is not read any more.
    body->Close();
    resp.value.Close();
    // A refusal whose message was cut off (the server closed early) still
    // counts by its status, so that a 401 always leads to sign-in.
    if (answer.err && resp.value.StatusCode >= 400) answer = std::string();
    if (answer.err) return kit::Errorf("an error occurred while trying to post data, error: %w", answer.err);
    if (auto err = checkResponseError(resp.value.StatusCode, resp.value.Status, answer.value)) return err;
    auto processed = processResponse(answer.value, job.ID);
    if (processed.err) return kit::Errorf("error with getting token, error: %w", processed.err);
    return processed;
  }();

  // The exchange is over, so the body is no longer read; a failed job keeps its
  // document for the next attempt.
  body->Close();
  if (result.err) {
    if (auto err = body->RewindDocument()) log.WithError(err).Debug("The document cannot be sent again as it was");
  }
  return result;
}

kit::Error Client::Close() {
  std::lock_guard lock(mu_);
  log_.WithFields("client", String()).Info("Closing client");
  return {};
}

std::string Client::String() const {
  auto age = std::chrono::duration_cast<kit::Duration>(std::chrono::steady_clock::now() - created_);
  return kit::Sprintf("versionID: %s, age: %v, ready: %t", versionID_, age, ready_);
}

}  // namespace client::nimbraprint
