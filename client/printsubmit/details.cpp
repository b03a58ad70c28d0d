// Job details: the authentication decision, spooling, and the making of jobs.
#include "client/auth/token.hpp"
#include "client/printsubmit/submitter.hpp"
#include "kit/base/format.hpp"

namespace client::printsubmit {

namespace {

using nimbra::nimbraapi::AuthMode;

// The outcome for one job. Both fields can be set together: a cached entry with a username but no
// usable token or password gives the name while authentication is still required.
struct AuthDecision {
  bool authRequired = false;
  std::string authUsername;
};

// The credentials cache first, then the token the user's store keeps under the
// printer address (read, cached and used even when expired: the server's
// refusal then leads to sign-in).
std::optional<auth::repo::PrintCredentials> handlePrintCredentials(const Options& o, const std::string& printerAddr,
                                                                   const kit::log::EntryBuilder& jobLog) {
  auto b = jobLog.WithFields("printerName", printerAddr);
  auto cached = o.credentials->GetPrinterCredentials(printerAddr);
  // The entry is returned as it is, even without a token or password; the caller checks what can
  // be used.
  if (!cached.err) return cached.value;
  b.WithError(cached.err).Info("Unable to find cached credentials");

  // A failure from here on gives nullopt and a log line, not an error, so the job is still made
  // and at most marked as needing authentication.
  auto saved = o.savedCredentialsByID(printerAddr);
  if (saved.err) {
    b.WithError(saved.err).Info("Unable to find saved credentials");
    return std::nullopt;
  }
  auto token = auth::ParseRememberedPrintToken(saved.value);
  if (token.err) {
    b.WithError(token.err).Info("Unable to parse token");
    return std::nullopt;
  }
  b.WithFields("username", token.value.Username, "exp", token.value.ExpiryString()).Debug("Loaded print token");
  // Saved under the same address that the cache lookup above uses, so that a later job need not
  // read and parse the stored token again.
  o.credentials->SavePrinterCredentials(printerAddr, token.value.Username, "", saved.value);
  auth::repo::PrintCredentials creds;
  creds.Username = token.value.Username;
  creds.RememberedToken = saved.value;
  return creds;
}

// The AuthorizedToken value counts as no token, just like an empty one, so that the username and
// password are tried instead.
bool hasToken(const std::string& token) { return !token.empty() && token != api::nimbra::AuthorizedToken; }

// A standalone printer needs no authentication, a per-printer one needs it until params carry
// credentials, and for any other mode the answer is true whatever params hold.
bool isAuthRequired(const AuthMode& mode, const JobParams& params) {
  if (mode.IsStandalone()) return false;
  if (mode.IsPerPrinter()) return !(params.HasUsernamePassword() || params.HasRememberedToken());
  return true;
}

// Puts the credentials found into params, which the caller goes on to use for the job. A usable
// token wins over a username and password when an entry has both; outside the per-printer mode
// nothing is looked up and params stay as they came.
AuthDecision handlePrintAuthentication(const Options& o, const AuthMode& mode, JobParams& params,
                                       const kit::log::EntryBuilder& b) {
  AuthDecision d;
  if (mode.IsPerPrinter()) {
    auto jb = b.WithFields("jobID", params.ID);
    auto creds = handlePrintCredentials(o, params.PrinterName, b);
    if (creds && hasToken(creds->RememberedToken)) {
      jb.Debug("Print authentication using token");
      params.SetRememberedToken(creds->RememberedToken);
    } else if (creds && !creds->Username.empty() && !creds->Password.empty()) {
      jb.Debug("Print authentication using credentials");
      params.SetUsernamePassword(creds->Username, creds->Password);
    } else {
      jb.Debug("No saved print credentials available");
    }
    if (creds) d.authUsername = creds->Username;
  }
  // Asked last, because the credentials just put into params can turn the answer to false.
  d.authRequired = isAuthRequired(mode, params);
  return d;
}

}  // namespace

// Settles authentication first, then spools the document if needed, and gathers what ToPrintJob
// later needs to make the job. Missing credentials are no error here; a document that cannot be
// spooled is.
kit::Result<PrintJobDetails> Submitter::NewPrintJobDetails(const kit::Context& ctx, bool printLocally,
                                                           const std::string& printerName, JobParams params,
                                                           std::shared_ptr<kit::ReadCloser> reader,
                                                           int64_t length) const {
  auto b =
      kit::log::FromContext(ctx).WithFields("jobID", params.ID, "contentLength", length, "printLocally", printLocally);
  AuthMode mode = options_->authModes->Get(printerName);
  auto decision = handlePrintAuthentication(*options_, mode, params, b);
  b = b.WithFields("authRequired", decision.authRequired, "authUsername", decision.authUsername);

  PrintJobDetails d;
  d.ctx = ctx;
  d.printerName = printerName;
  d.contentReader = reader;
  d.contentLength = length;
  d.printLocally = printLocally;
  d.authRequired = decision.authRequired;
  d.authUsername = decision.authUsername;
  d.options = options_;

  // Only a standalone printer with a known length is sent straight from the reader. With length
  // 5000 it keeps the reader; with -1 the document is spooled to learn its size. Other modes spool
  // whatever the length.
  if (!(mode.IsStandalone() && length >= 0)) {
    if (!reader) return kit::Error::New("failed to create job - no data available");
    auto spooled = SpoolFile::Create(*reader, options_->spoolFolder);
    if (spooled.err) {
      return kit::Errorf("error sending Cloud Print job: %w",
                         kit::Errorf("could not open temporary file for  print job transfer: %w", spooled.err));
    }
    // The file is deleted with the last holder, so it goes also when this fails.
    auto size = spooled.value->Size();
    if (size.err) {
      return kit::Errorf("error sending Cloud Print job: %w",
                         kit::Errorf("could not get file stats for Cloud Print transfer: %w", size.err));
    }
    d.contentFile = std::move(spooled.value);
    // The size of the file replaces the announced length, so an unknown length of -1 becomes the
    // number of bytes that really arrived.
    d.contentLength = size.value;
    b.WithFields("contentFile", d.contentFile->Path(), "contentLength", d.contentLength)
        .Debug("Document saved to temporary file for sending to Nimbra Print...");
  }
  d.jobParams = std::move(params);
  return d;
}

// Makes the job only after the link, document, length and parameters have passed their checks. A
// local job skips the link, as it is sent to the server URL in its parameters.
kit::Result<PrintJobPtr> PrintJobDetails::ToPrintJob() const {
  std::string link;
  if (!printLocally) {
    auto found = options->printerLinks->GetForPrinter(printerName);
    if (!found) {
      kit::log::FromContext(ctx)
          .WithFields("printerName", printerName)
          .Error("unable to find link for requested printer");
      return kit::Errorf("error getting Cloud Print link for printer %q", printerName);
    }
    if (found->empty()) return kit::Error::New("failed to create job - no printer link");
    link = *found;
  }
  // Needed here as well, since a standalone printer with a known length gets through
  // NewPrintJobDetails without its reader being looked at.
  if (!contentFile && !contentReader) return kit::Error::New("failed to create job - no data available");
  // An empty document is refused here too: its spool file has size 0.
  if (contentLength <= 0) return kit::Error::New("failed to create job - no job length available");
  if (auto err = jobParams.Validate(); err) return kit::Errorf("failed to create job - invalid params: %w", err);

  // Once there is a spool file the reader has been used up to fill it, so the job gets one or the
  // other, not both.
  JobContent content{contentFile, contentFile ? nullptr : contentReader, contentLength,
                     JobOrigin{printerName, printLocally, labels}};
  // The job keeps the request's log fields but not its end: the request's
  // context is done once its handler returns, and later sends must not be.
  kit::Context jobCtx = kit::log::FromContext(ctx).NewContext(kit::Context::Background());
  if (printLocally) {
    return PrintJobPtr(std::make_shared<localPrintJob>(jobCtx, jobParams, authUsername, content, options));
  }
  return PrintJobPtr(std::make_shared<cloudPrintJob>(jobCtx, jobParams, authUsername, content, options, link));
}

}  // namespace client::printsubmit
