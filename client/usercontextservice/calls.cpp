// The API calls of the user context service client, one request each.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "client/usercontextservice/answer.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/process.hpp"

namespace client::usercontextservice {

namespace {

using kit::httputils::Response;
using kit::jsonutil::Dump;
using kit::jsonutil::OrderedJson;

// Closes the answer's body when the call returns, whatever the path.
class ClosingResponse {
 public:
  // Keeps a reference only, so the answer must outlive the guard. The calls below declare the
  // guard after the result that holds the answer, which makes it run first on the way out.
  explicit ClosingResponse(const Response& resp) : resp_(resp) {}
  // After JSONUnmarshal, which closes the body itself, this is a second Close on the same answer;
  // Close has to tolerate that.
  ~ClosingResponse() { resp_.Close(); }
  // A copy would close the same answer once more when it goes out of scope.
  ClosingResponse(const ClosingResponse&) = delete;
  ClosingResponse& operator=(const ClosingResponse&) = delete;

 private:
  const Response& resp_;
};

// Percent-encodes everything but unreserved characters and writes a space as '+': "a b&c" becomes
// "a+b%26c". A whole URL can therefore travel as one query value without its own '&' or '='
// splitting the query.
std::string QueryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

kit::log::EntryBuilder Log() { return kit::log::FromContext(); }

// Gives JSONUnmarshal a type to fill for an answer whose payload sits under a single key; the
// printers and links answers below follow the same pattern.
struct TokenAnswer {
  std::string token;
};
kit::Error FromJSON(const kit::jsonutil::Json& j, TokenAnswer& out) {
  return kit::jsonutil::ObjectReader(j, "tokenResponse").Read("token", out.token).Err();
}

struct PrintersAnswer {
  entity::PrinterList printers;
};
kit::Error FromJSON(const kit::jsonutil::Json& j, PrintersAnswer& out) {
  return kit::jsonutil::ObjectReader(j, "getPrintersResponse").Read("printers", out.printers).Err();
}

struct LinksAnswer {
  Links links;
};
kit::Error FromJSON(const kit::jsonutil::Json& j, LinksAnswer& out) {
  return kit::jsonutil::ObjectReader(j, "getLinksResponse").Read("links", out.links).Err();
}

// The exit code carries three meanings that RunCommand tells apart: 0 for success, -1 for a
// failure it also logs, and any other value for a command that ended with that code.
struct RunCommandAnswer {
  int exitCode = 0;
  std::string message;
};
kit::Error FromJSON(const kit::jsonutil::Json& j, RunCommandAnswer& out) {
  return kit::jsonutil::ObjectReader(j, "runCommandResponse")
      .Read("exit-code", out.exitCode)
      .Read("message", out.message)
      .Err();
}

// Reduces the links to their ids for the log line of AddCloudPrintLinks; order and duplicates are
// kept.
std::vector<std::string> ServerIDs(const std::vector<Link>& links) {
  std::vector<std::string> ids;
  ids.reserve(links.size());
  for (const auto& l : links) ids.push_back(l.ServerID);
  return ids;
}

}  // namespace

// Start, StartAgain and StopForeignLocked call this while they hold mutex_, so it must not take
// that lock itself. It goes through Send and is therefore retried on transport failures.
kit::Result<ClientInfo> DefaultUserContextService::GetClientInfo() {
  Log().Debug("UserContextService: getting client info...");
  auto req = NewRequest("GET", options_.baseURL + "/client-info", true);
  if (req.err) return kit::Errorf("failed to create request for get client info: %w", req.err);
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("failed to get client info: %w", resp.err);
  ClosingResponse closing(resp.value);
  // Tested before the general status check, and returned bare, so that a caller can tell a refused
  // master token from other failures. Moved below, it would be swallowed by the non-200 text.
  if (resp.value.StatusCode == 401) return ErrUnauthorised;
  if (resp.value.StatusCode != 200) {
    // ErrorBodyText reads from the body here, which works because the guard closes it only after
    // the return value has been built.
    return kit::Errorf("received non-200 response code: %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  ClientInfo info;
  if (kit::Error err = JSONUnmarshal(resp.value, info)) return kit::Errorf("failed to unmarshal ClientInfo: %w", err);
  return info;
}

kit::Error DefaultUserContextService::OpenAuthPrompt(const std::string& loginPageURL) {
  std::string url =
      kit::Sprintf("%s/open-authprompt?fullsize=%t&url=%s", options_.baseURL, false, QueryEscape(loginPageURL));
  Log().WithFields("loginPageURL", loginPageURL).Debug("UserContextService: Opening the auth dialog");
  auto req = NewRequest("GET", url, true);
  if (req.err) return req.err;
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("failed to open authentication dialog with url: %s: %w", url, resp.err);
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 200) {
    std::string text =
        kit::Sprintf("failed to open authentication dialog with status code=%d for url='%s' with response: %s",
                     resp.value.StatusCode, url, ErrorBodyText(resp.value));
    // Only 409 wraps the sentinel error, so callers can recognise a dialog that is already open
    // while still getting the full text. Other statuses give a plain error with the same text.
    if (resp.value.StatusCode == 409) return kit::Error::Wrap(std::move(text), ErrAuthPromptAlreadyOpen);
    return kit::Error::New(std::move(text));
  }
  return {};
}

// Only a request that cannot be built or sent is an error. The status is not looked at, so any
// answer counts as success, and the body is closed straight away without being read.
kit::Error DefaultUserContextService::CloseAuthPrompt() {
  Log().Debug("UserContextService: Closing the auth dialog");
  auto req = NewRequest("POST", options_.baseURL + "/close-authprompt", true);
  if (req.err) return req.err;
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("failed to close authentication dialog: %w", resp.err);
  resp.value.Close();
  return {};
}

kit::Error DefaultUserContextService::Notify(const std::string& title, const std::string& message) {
  std::string url = options_.baseURL + "/notify";
  Log()
      .WithFields("notifyURL", url, "title", title, "message", message)
      .Debug("UserContextService: sending notification...");
  // An empty title or message is sent as a single space, so neither field ever reaches the service
  // as an empty string.
  OrderedJson body = {{"title", title.empty() ? " " : title}, {"message", message.empty() ? " " : message}};
  auto req = NewRequest("POST", url, true);
  if (req.err) {
    kit::Error err = kit::Errorf("failed to create notify request: %w", req.err);
    Log().WithError(err).Error("failed to create notify request");
    return err;
  }
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(Dump(body));
  auto resp = Send(req.value);
  // Failures here are both logged and returned, so a caller that logs the returned error as well
  // will produce a second entry.
  if (resp.err) {
    Log().WithError(resp.err).Error("failed to send notification to usercontextservice");
    return kit::Errorf("failed to send notification to usercontextservice at %s: %w", options_.baseURL, resp.err);
  }
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 200) {
    Log().WithFields("statuscode", resp.value.StatusCode).Error("failed to send notification, status code");
    return kit::Errorf("failed to send notification,status code=%d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  Log().Debug("UserContextService: successfully sent notification");
  return {};
}

// Has no error to return: a failed request, a bad status and an unreadable body all give a default
// TokenResult, and the reason is found only in the log. The flag in the result is set to true
// solely on the last line, after the answer has been decoded.
TokenResult DefaultUserContextService::GetToken(const std::string& key) {
  Log().WithFields("key", key).Debug("UserContextService: getting token...");
  // The key goes into the query as it is: the service decodes it once, as it
  // decodes the key that SaveToken posts.
  auto req = NewRequest("GET", kit::Sprintf("%s/token?key=%s", options_.baseURL, key), true);
  if (req.err) {
    Log().WithError(req.err).Error("GetToken: failed to create a getTokenUrl request.");
    return {};
  }
  auto resp = Send(req.value);
  if (resp.err) {
    Log().WithError(resp.err).WithFields("key", key).Error("GetToken: failed to get token");
    return {};
  }
  ClosingResponse closing(resp.value);
  // Handled ahead of the general check because a key without a saved token is an ordinary case; it
  // is logged as information and not as an error.
  if (resp.value.StatusCode == 404) {
    Log().WithFields("key", key).Info("GetToken: no saved token was found");
    return {};
  }
  if (resp.value.StatusCode != 200) {
    Log().WithFields("status", resp.value.Status).Error("GetToken: received non-200 response status code");
    return {};
  }
  TokenAnswer answer;
  if (kit::Error err = JSONUnmarshal(resp.value, answer)) {
    Log().WithError(err).Error("GetToken: failed to unmarshal GetToken response");
    return {};
  }
  // The flag goes with the decoded answer, not with the token's content: an empty token that was
  // decoded without an error is still reported with true.
  return {answer.token, true};
}

// Token and key travel in the body, unlike GetToken, which puts the key into the query. The log
// line names the key but leaves the token out.
kit::Error DefaultUserContextService::SaveToken(const std::string& key, const std::string& token) {
  Log().WithFields("key", key).Debug("UserContextService: saving token...");
  OrderedJson body = {{"token", token}, {"key", key}};
  auto req = NewRequest("POST", options_.baseURL + "/token", true);
  if (req.err) return kit::Errorf("failed to create saveTokenUrl request: %w", req.err);
  req.value.SetBody(Dump(body));
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("request failed with an error: %w", resp.err);
  ClosingResponse closing(resp.value);
  // Creation is answered with 201, and that alone is success; even a 200 is reported as an error
  // here. The same holds for saving printers and adding links.
  if (resp.value.StatusCode != 201) {
    return kit::Errorf("server returned unexpected status %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  return {};
}

// Sends the key as the JSON body of a DELETE request to the same path that SaveToken posts to.
kit::Error DefaultUserContextService::RemoveToken(const std::string& key) {
  Log().WithFields("key", key).Debug("UserContextService: removing token...");
  OrderedJson body = {{"key", key}};
  auto req = NewRequest("DELETE", options_.baseURL + "/token", true);
  if (req.err) return kit::Errorf("failed to create removeTokenURL request: %w", req.err);
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(Dump(body));
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("request failed with an error: %w", resp.err);
  ClosingResponse closing(resp.value);
  // A 404 gets no special treatment, so unlike in GetToken it comes back as an error with the
  // status in its text.
  if (resp.value.StatusCode != 200) {
    return kit::Errorf("server returned non-ok status %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  return {};
}

// An error and an empty list are different results: the list is returned only after a 200 whose
// body could be decoded.
kit::Result<entity::PrinterList> DefaultUserContextService::GetInstalledPrinters() {
  Log().Debug("UserContextService: getting installed printers...");
  auto req = NewRequest("GET", options_.baseURL + "/printers", true);
  if (req.err) return kit::Errorf("failed to create a getInstalledPrintersURL request: %w", req.err);
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("request failed: %w", resp.err);
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 200) {
    return kit::Errorf("received a non-200 response status code: %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  PrintersAnswer answer;
  // Reads the whole body within the answer cap before decoding, so an answer over the cap ends up
  // here as an error and no partial list is returned.
  if (kit::Error err = JSONUnmarshal(resp.value, answer)) {
    return kit::Errorf("failed to unmarshal getPrintersResponse: %w", err);
  }
  Log().WithFields("count", answer.printers.Size()).Debug("UserContextService: retrieved installed printers...");
  return answer.printers;
}

// Converts the whole list and sends it in one request, so there is one status for all printers and
// no report on single ones.
kit::Error DefaultUserContextService::SaveInstalledPrinters(const entity::PrinterList& printers) {
  Log().WithFields("count", printers.Size()).Debug("UserContextService: saving installed printers...");
  OrderedJson body = {{"printers", entity::ToJSON(printers)}};
  // An empty list goes out as an empty array, never as null.
  if (!body["printers"].is_array()) body["printers"] = OrderedJson::array();
  auto req = NewRequest("POST", options_.baseURL + "/printers", true);
  if (req.err) return kit::Errorf("failed to create saveInstalledPrintersURL request: %w", req.err);
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(Dump(body));
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("request failed: %w", resp.err);
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 201) {
    return kit::Errorf("received a non-201 response code: %d, with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  return {};
}

// Follows the same steps as GetInstalledPrinters: send, check for 200, decode the wrapper, return
// its payload. A failure at any step returns before the links are logged.
kit::Result<Links> DefaultUserContextService::GetCloudPrintLinks() {
  Log().Debug("UserContextService: getting Cloud Print links...");
  auto req = NewRequest("GET", options_.baseURL + "/links", true);
  if (req.err) return kit::Errorf("failed to create a getLinksURL request, error: %w", req.err);
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("request failed, error: %w", resp.err);
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 200) {
    return kit::Errorf("received a non-200 response status code: %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  LinksAnswer answer;
  if (kit::Error err = JSONUnmarshal(resp.value, answer)) {
    return kit::Errorf("failed to unmarshal getPrintersResponse, error: %w", err);
  }
  Log()
      .WithFields("count", answer.links.size(), "serverIDs", answer.links.ServerIDs())
      .Debug("UserContextService: retrieved Cloud Print links...");
  return answer.links;
}

// All links go out in one request under the key "links", so the outcome covers the batch and does
// not tell which link caused a failure.
kit::Error DefaultUserContextService::AddCloudPrintLinks(const std::vector<Link>& links) {
  Log()
      .WithFields("count", links.size(), "serverIDs", ServerIDs(links))
      .Debug("UserContextService: adding Cloud Print links...");
  OrderedJson body = {{"links", kit::jsonutil::ToJSONList(links)}};
  auto req = NewRequest("POST", options_.baseURL + "/links", true);
  if (req.err) return kit::Errorf("failed to create addLinksURL request, error: %w", req.err);
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(Dump(body));
  auto resp = Send(req.value);
  if (resp.err) return kit::Errorf("request failed, error: %w", resp.err);
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 201) {
    return kit::Errorf("received a non-201 response code, error: %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  return {};
}

// The address is a query parameter of a POST without a body, so it has to be escaped; otherwise an
// '&' inside it would start a new parameter. The error text below shows the address unescaped, as
// the caller gave it.
kit::Error DefaultUserContextService::OpenURLFromBrowser(const std::string& url) {
  Log().WithFields("url", url).Debug("UserContextService: Opening URL from browser...");
  auto req =
      NewRequest("POST", kit::Sprintf("%s/open-url-from-browser?url=%s", options_.baseURL, QueryEscape(url)), true);
  if (req.err) return req.err;
  auto resp = Send(req.value);
  if (resp.err) return resp.err;
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 200) {
    return kit::Errorf("failed to open url=\"%s\" from browser. status=%d, error=\"%v\"", url, resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  return {};
}

// The value and the error are meant to be read together. Exit code 0 gives 0 without an error;
// exit code 3 with message "denied" gives 3 plus an error quoting "denied"; a failure to send the
// request or to decode the answer gives -1 plus an error. A caller that looks at the error alone
// loses the exit code.
kit::Result<int> DefaultUserContextService::RunCommand(const std::string& cmd, const std::vector<std::string>& args,
                                                       int timeoutMins) {
  OrderedJson body = {{"cmd-name", cmd}, {"args", args}, {"timeout-mins", timeoutMins}};
  auto req = NewRequest("POST", options_.baseURL + "/run-command", true);
  if (req.err) return {-1, kit::Errorf("failed to create installPrinterURL request: %w", req.err)};
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(Dump(body));
  // Logs the failure with the full command and pairs it with -1. It captures cmd and args by
  // reference, which is fine because it is used only inside this call.
  auto fail = [&](kit::Error err) -> kit::Result<int> {
    Log()
        .WithError(err)
        .WithFields("cmd", kit::osutils::CommandText(cmd, args))
        .Error("RunCommand: failed to execute command on user context");
    return {-1, err};
  };
  auto resp = Send(req.value);
  if (resp.err) return fail(kit::Errorf("request failed: %w", resp.err));
  ClosingResponse closing(resp.value);
  RunCommandAnswer answer;
  // The status code is not checked first: the body is decoded for any status, since the exit code
  // and message in it decide the result.
  if (kit::Error err = JSONUnmarshal(resp.value, answer)) {
    return fail(kit::Errorf("server returned a 500 but we failed to unmarshal response body: %w", err));
  }
  if (answer.exitCode == 0) return 0;
  kit::Error err = kit::Errorf("command failed with message: \"%s\"", answer.message);
  // -1 takes the same logged route as a transport failure. Other non-zero codes belong to a
  // command that ran, so they are returned with their error but not logged here.
  if (answer.exitCode == -1) return fail(err);
  return {answer.exitCode, err};
}

// Sends a chosen set of settings, not the whole configuration: a new field in NPClientConfig
// reaches the service only when it is added here too. The three cloud print switches are nested
// under "CloudPrint", so their keys must stay inside that object.
kit::Error DefaultUserContextService::UpdateConfig(const config::NPClientConfig& cfg) {
  OrderedJson body = {{"ForceCloudPrintLink", cfg.ForceCloudPrintLink},
                      {"KnownHostBaseURL", cfg.KnownHostBaseURL},
                      {"StrictSSLCheckingEnabled", cfg.StrictSSLCheckingEnabled},
                      {"UseStandardDriverPath", cfg.UseStandardDriverPath},
                      {"CloudPrint",
                       {{"DisableHost", cfg.CloudPrint.DisableHost},
                        {"DisableTURN", cfg.CloudPrint.DisableTURN},
                        {"DisableSTUN", cfg.CloudPrint.DisableSTUN}}}};
  auto req = NewRequest("POST", options_.baseURL + "/update-config", true);
  if (req.err) return req.err;
  req.value.Header.Set("Content-Type", "application/json");
  req.value.SetBody(Dump(body));
  // Sent once, without the retry client.
  auto resp = http_->Do(req.value);
  if (resp.err) return resp.err;
  ClosingResponse closing(resp.value);
  // Any status but 200 is an error for the caller to handle; nothing is logged or sent again here.
  if (resp.value.StatusCode != 200) {
    return kit::Errorf("received a non-200 response code: %d with response: %s", resp.value.StatusCode,
                       ErrorBodyText(resp.value));
  }
  return {};
}

// Reads the answer leniently: a field that is absent or has another type keeps its default instead
// of failing the call. With {"open": true, "dialog": "7"} the result has open set to true and
// dialog left at its default, because "7" is a string.
kit::Result<AuthPromptState> DefaultUserContextService::GetAuthPromptState() {
  auto req = NewRequest("GET", options_.baseURL + "/authprompt-state", true);
  if (req.err) return req.err;
  // One attempt: the caller asks again a moment later anyway.
  auto resp = http_->Do(req.value);
  if (resp.err) return kit::Errorf("failed to get the sign-in dialog state: %w", resp.err);
  ClosingResponse closing(resp.value);
  if (resp.value.StatusCode != 200) {
    return kit::Errorf("failed to get the sign-in dialog state with status code=%d with response: %s",
                       resp.value.StatusCode, ErrorBodyText(resp.value));
  }
  kit::jsonutil::Json j;
  // Uses ReadJSONBody and picks the fields by hand, since JSONUnmarshal would hand the decoding to
  // a fixed reader. ReadJSONBody does not close the answer, so here the guard alone does it.
  if (kit::Error err = ReadJSONBody(resp.value, j))
    return kit::Errorf("failed to read the sign-in dialog state: %w", err);
  // The lookups below expect an object, so an array or a bare value is turned away first and not
  // read as a state full of defaults.
  if (!j.is_object()) return kit::Error::New("the sign-in dialog state is not a JSON object");
  AuthPromptState st;
  // The type checks come before each get, and whatever still throws is turned into an error so
  // that no exception leaves this call.
  try {
    if (const auto* v = kit::jsonutil::Find(j, "open"); v && v->is_boolean()) st.open = v->get<bool>();
    if (const auto* v = kit::jsonutil::Find(j, "dialog"); v && v->is_number_integer()) st.dialog = v->get<int64_t>();
    // Filled in a local first and assigned at the end, so st.ended changes only when the answer
    // holds an "ended" object. Inside it each field is optional again.
    if (const auto* e = kit::jsonutil::Find(j, "ended"); e && e->is_object()) {
      AuthPromptState::Ended ended;
      if (const auto* v = kit::jsonutil::Find(*e, "dialog"); v && v->is_number_integer())
        ended.dialog = v->get<int64_t>();
      if (const auto* v = kit::jsonutil::Find(*e, "outcome"); v && v->is_string())
        ended.outcome = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(*e, "error"); v && v->is_string()) ended.error = v->get<std::string>();
      st.ended = std::move(ended);
    }
  } catch (const std::exception& e) {
    return kit::Errorf("failed to read the sign-in dialog state: %s", e.what());
  }
  return st;
}

}  // namespace client::usercontextservice
