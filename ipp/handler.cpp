#include "ipp/handler.hpp"

#include "kit/httpserver/loopback.hpp"

#include <exception>
#include <mutex>
#include <string>

#include "ipp/decoder.hpp"
#include "ipp/encoder.hpp"
#include "ipp/names.hpp"
#include "ipp/tags.hpp"
#include "kit/base/format.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

namespace {

// The request body as the IPP library hands it on. Jobs keep their requests
// (and so this stream) after the exchange; once the exchange is answered every
// read fails and nothing touches the server's body any more.
class exchangeBody final : public kit::ReadCloser {
 public:
  explicit exchangeBody(std::shared_ptr<kit::httpserver::BodyReader> body) : body_(std::move(body)) {}

  kit::IoResult Read(std::span<char> buf) override {
    std::lock_guard g(mu_);
    if (!open_) return {0, kit::httpserver::ErrBodyReadAfterClose};
    return body_->Read(buf);
  }

  // Ends the reads; the server's body is closed later, by Close.
  void End() {
    std::lock_guard g(mu_);
    open_ = false;
  }

  kit::Error Close() override {
    std::lock_guard g(mu_);
    open_ = false;
    if (!body_) return {};
    kit::Error err = body_->Close();
    body_.reset();
    return err;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
  std::shared_ptr<kit::httpserver::BodyReader> body_;
};

// Closes the body when ServeHTTP returns, on every path.
struct closeOnReturn {
  std::shared_ptr<exchangeBody> body;
  ~closeOnReturn() {
    if (kit::Error err = body->Close()) kit::ztlog::Errorf("Failed to close HTTP request body %#v", err);
  }
};

// Runs the operation's after-answer step when ServeHTTP returns, on every path.
struct afterAnswer {
  const Response& resp;
  ~afterAnswer() {
    if (resp.AfterAnswer) resp.AfterAnswer();
  }
};

AttrPtr operationAttr(const char* name, Tag tag, const char* value) {
  auto a = std::make_shared<Attr>();
  a->Name = name;
  a->Tag = tag;
  a->Values.emplace_back(std::string(value));
  return a;
}

bool requestIsValid(const Request& r) {
  const auto& g = r.OperationAttrGroup.Attrs;
  return r.RequestID != 0 && g.size() >= 2 && g[0] && g[0]->Name == "attributes-charset" && g[1] &&
         g[1]->Name == "attributes-natural-language";
}

void applyHeader(kit::httpserver::Header& h, size_t contentLength) {
  h.Add("Content-Type", "application/ipp");
  h.Add("Connection", "Keep-Alive");
  h.Add("Keep-Alive", "timeout=10");
  h.Add("Server", "CUPS/2.1 IPP/2.1");
  h.Add("Accept-Encoding", "gzip,deflate,identity");
  h.Add("X-Frame-Options", "DENY");
  h.Add("Content-Security-Policy", "frame-ancestors 'none'");
  h.Add("Content-Length", std::to_string(contentLength));
}

}  // namespace

RequestHandler DefaultRequestHandler(std::shared_ptr<OperationHandler> operations) {
  return [ops = std::move(operations)](const std::shared_ptr<Request>& r, Response& resp) {
    resp.Version = r->Version;
    resp.RequestID = r->RequestID;
    resp.OperationAttrGroup.Attrs = {operationAttr("attributes-charset", TagCharset, "utf-8"),
                                     operationAttr("attributes-natural-language", TagLanguage, "en-us")};
    kit::ztlog::Fields fields = r->logFields();
    if (!requestIsValid(*r)) {
      kit::ztlog::Devf("invalid request: %v", fields);
      resp.StatusCode = StatusErrorBadRequest;
      return;
    }
    if (!isSupportedVersion(r->Version)) {
      kit::ztlog::Devf("invalid request. bad version %v", kit::Sprintf("{%d %d}", r->Version.Major, r->Version.Minor));
      resp.StatusCode = StatusErrorVersionNotSupported;
      return;
    }
    resp.StatusCode = StatusErrorInternal;
    std::shared_ptr<const Request> req = r;
    switch (r->OperationID) {
      case OpPrintJob:
        resp.StatusCode = ops->PrintJob(req, resp);
        break;
      case OpValidateJob:
        resp.StatusCode = ops->ValidateJob(req, resp);
        break;
      case OpCreateJob:
        resp.StatusCode = ops->CreateJob(req, resp);
        break;
      case OpSendDocument:
        resp.StatusCode = ops->SendDocument(req, resp);
        break;
      case OpCancelJob:
        resp.StatusCode = ops->CancelJob(req, resp);
        break;
      case OpGetJobAttributes:
        resp.StatusCode = ops->GetJobAttributes(req, resp);
        break;
      case OpGetJobs:
        resp.StatusCode = ops->GetJobs(req, resp);
        break;
      case OpGetPrinterAttributes:
        resp.StatusCode = ops->GetPrinterAttributes(req, resp);
        break;
      default:
        kit::ztlog::Errorf("Unsupported operation %q: %v", opDescribe(r->OperationID), fields);
        resp.StatusCode = StatusErrorOperationNotSupported;
    }
  };
}

void httpHandler::ServeHTTP(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) const {
  auto body = std::make_shared<exchangeBody>(r.BodyPtr());
  closeOnReturn closer{body};

  // Only this machine's IPP clients: the Host must be the listener's own (a
  // loopback name or address with its port), a foreign Origin is refused and
  // the body must be application/ipp, so that a web page cannot print.
  static const kit::httpserver::RefusalLog refusals("IPP listener");
  if (!kit::httpserver::AdmitLoopback(w, r, refusals)) return;
  if (!kit::httpserver::AdmitContentType(w, r, {"application/ipp"}, refusals)) return;

  auto parsed = ParseRequest(body, r.contentLength);
  if (parsed.err) {
    kit::ztlog::Errorf("Failed to parse IPP request %#v", parsed.err);
    w.WriteHeader(kit::httpserver::StatusBadRequest);
    return;
  }
  std::shared_ptr<Request> req = parsed.value;
  // A client of IPP/1.0 is answered in the HTTP of its time. CUPS's ipp back
  // end then sends a document with its Content-Length rather than chunked, so
  // that the job can stream to the print server as it arrives.
  if (req->Version == kIPP10) w.AnswerHTTP10();
  req->HTTPRequest =
      std::make_shared<HTTPRequestInfo>(HTTPRequestInfo{r.method, r.target, r.contentLength, r.Context()});
  Response resp;
  resp.HTTPResponseWriter = &w;
  afterAnswer after{resp};
  try {
    requestHandler(req, resp);
  } catch (const std::exception& e) {
    // Nothing of the answer is known; the client must not take it as done.
    kit::ztlog::Errorf("handler: request failed. err=%v", std::string(e.what()));
    w.WriteHeader(kit::httpserver::StatusInternalServerError);
    return;
  }

  // The operation has run to its end; whatever kept the request reads no more,
  // so that no read can reach the body once the client has its answer.
  body->End();

  std::string out;
  if (kit::Error err = WriteResponse(out, resp)) {
    kit::ztlog::Errorf("handler: Failed to write response. err=%v", err);
    w.WriteHeader(kit::httpserver::StatusInternalServerError);
    return;
  }
  applyHeader(w.Headers(), out.size());
  if (resp.StatusCode == StatusErrorDocumentFormatNotSupported) {
    kit::ztlog::Devf("got document format not supported (urf), will return error http status");
    w.WriteHeader(kit::httpserver::StatusFailedDependency);
  } else {
    w.WriteHeader(kit::httpserver::StatusOK);
  }
  if (kit::IoResult wr = w.Write(out); wr.err) kit::ztlog::Errorf("handler: Failed to write response. err=%v", wr.err);
}

kit::httpserver::Handler HandlerWrapper(RequestHandler requestHandler) {
  auto h = std::make_shared<const httpHandler>(std::move(requestHandler));
  return [h](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace ipp
