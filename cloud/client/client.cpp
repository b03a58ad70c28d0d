/*
 * Speaks the signalling service's session protocol over REST, one method for each route. Every
 * method sends its request through restClient_.Do with a typed record to decode into, then looks
 * at the transport or decoding error first and at the HTTP status second; the record is used only
 * when both are good. The ID that CreateSession returns goes into the path and the log lines of
 * the later calls. The methods are const and keep nothing between calls, so the caller holds the
 * session ID and the candidate timestamp.
 */
#include "cloud/client/client.hpp"

#include "cloud/restclient/settings.hpp"
#include "kit/log/log.hpp"

namespace cloud::client {
namespace {

using restclient::DecodeInto;
using restclient::RESTClient;

// SessionPath("ab12", "/offer") gives "/session/ab12/offer"; without rest it names the session
// itself, which DeleteSession uses.
std::string SessionPath(const std::string& sessionID, std::string_view rest = "") {
  return "/session/" + sessionID + std::string(rest);
}

// True once the context has ended, whatever text the error carries, and also for an error that is
// itself a cancellation.
bool IsCancellation(const kit::Context& ctx, const kit::Error& err) { return ctx.Done() || err.Is(kit::ErrCanceled); }

// How one route reads a status other than 2xx.
struct StatusTexts {
  const char* expired;  // the warning of a 400 (the session is gone); null: 400 is an ordinary failure
  const char* failed;   // the warning of any other status
  const char* error;    // the error's format, given the status line
};

// Logs the warning and builds the error for an answer that is not 2xx. A 400 becomes
// ErrSessionNotFound only when texts.expired is set, so callers can test for it with Is; otherwise
// it takes the general branch, as in "error deleting session: 400 Bad Request". texts.error must
// hold exactly one %s, since the status line is its only argument.
kit::Error StatusError(const kit::log::EntryBuilder& log, const kit::httputils::Response& resp,
                       const StatusTexts& texts) {
  if (texts.expired && resp.StatusCode == 400) {
    log.Warn(texts.expired);
    return ErrSessionNotFound;
  }
  log.WithFields("status", resp.Status).Warn(texts.failed);
  return kit::Errorf(texts.error, resp.Status);
}

}  // namespace

// Defaults for Host and UserAgent are written back into opts, so Options() shows the values in
// use. The chosen transport goes only to the REST client, and opts.Transport stays as the caller
// gave it.
kit::Result<Client> NewClient(std::string_view authToken, NewClientOpts opts) {
  auto settings = restclient::Settings();
  if (opts.Host.empty()) opts.Host = settings.DefaultHost;
  if (opts.UserAgent.empty()) opts.UserAgent = DefaultUserAgent;
  auto transport = opts.Transport ? opts.Transport : settings.Transport;
  auto rest = restclient::NewRESTClient(opts.Host, BasePath, authToken, opts.UserAgent, opts.Port, opts.Insecure,
                                        opts.Timeout, std::move(transport));
  if (rest.err) return rest.err;
  Client c;
  // Moved only now, because NewRESTClient above still reads its fields.
  c.clientOpts_ = std::move(opts);
  c.restClient_ = std::move(rest.value);
  return c;
}

kit::Result<CreateSessionResponse> Client::CreateSession(const kit::Context& ctx) const {
  auto log = kit::log::FromContext(ctx);
  CreateSessionResponse out;
  auto res = restClient_.Do(ctx, "POST", "/session", {}, ToJSON(CreateSessionRequest{}), DecodeInto(out));
  if (res.err) {
    log.WithError(res.err).Warn("Failed to create session.");
    return res.err;
  }
  if (!RESTClient::OK(res.value)) {
    // expired is null because no session exists yet that could have run out.
    return StatusError(log, res.value, {nullptr, "Failed to create session.", "error creating client session: %s"});
  }
  log.WithFields("sessionId", out.ID).Debug("Session created.");
  return out;
}

kit::Error Client::CreateICEOffer(const kit::Context& ctx, const std::string& sessionID,
                                  const std::string& offer) const {
  auto log = kit::log::FromContext(ctx).WithFields("sessionId", sessionID);
  // Do gets the context that carries this logger, so the log lines of the request itself also bear
  // the session ID.
  auto lctx = log.NewContext(ctx);
  CreateOfferResponse out;
  auto res = restClient_.Do(lctx, "PUT", SessionPath(sessionID, "/offer"), {}, ToJSON(CreateOfferRequest{offer}),
                            DecodeInto(out));
  if (res.err) {
    log.WithError(res.err).Warn("Failed to create client offer.");
    return res.err;
  }
  if (!RESTClient::OK(res.value)) {
    return StatusError(log, res.value,
                       {"Tried to create offer for expired session.", "Failed to create client offer.",
                        "error creating client offer: %s"});
  }
  log.Debug("Offer sent.");
  return {};
}

kit::Result<GetAnswerResponse> Client::AwaitICEAnswer(const kit::Context& ctx, const std::string& sessionID,
                                                      kit::Duration limit) const {
  auto log = kit::log::FromContext(ctx).WithFields("sessionId", sessionID);
  auto lctx = log.NewContext(ctx);
  if (limit.count() == 0) limit = DefaultAnswerTimeout;
  log.Debug("Starting polling for ICE answer.");
  // The deadline is checked only before a request, so one begun just in time may end after the
  // limit, and its answer still counts. A negative limit sends no request and gives ErrTimeout at
  // once.
  auto deadline = kit::Clock::now() + limit;
  while (kit::Clock::now() <= deadline) {
    // A new record each round keeps fields of a partly decoded earlier body out of the answer.
    GetAnswerResponse out;
    auto res = restClient_.Do(lctx, "GET", SessionPath(sessionID, "/answer"), {}, std::nullopt, DecodeInto(out));
    if (res.err) {
      log.WithError(res.err).Warn("Failed to fetch answer.");
      // Asking again under an ended context would only fail again, at once.
      if (ctx.Done()) return res.err;
      continue;
    }
    if (RESTClient::OK(res.value)) {
      log.Debug("Answer fetched.");
      return out;
    }
    if (res.value.StatusCode == 400) {
      log.Warn("Tried to fetch answer for expired session.");
      return ErrSessionNotFound;
    }
    // 404 is the ordinary state until the other side has answered, hence no warning. Other
    // statuses, 503 for example, warn but are asked again too; of the statuses, only a 2xx or a
    // 400 ends the loop.
    if (res.value.StatusCode == 404) {
      log.Debug("No answer yet.");
    } else {
      log.WithFields("status", res.value.Status).Warn("Failed to fetch answer.");
    }
  }
  log.WithFields("timeout", limit).Warn("Timed out waiting for ICE answer.");
  return ErrTimeout;
}

kit::Error Client::NotifyClientCandidates(const kit::Context& ctx, const std::string& sessionID,
                                          const std::vector<std::string>& candidates) const {
  auto log = kit::log::FromContext(ctx).WithFields("sessionId", sessionID);
  auto lctx = log.NewContext(ctx);
  NotifyCandidatesResponse out;
  // An empty candidate list is sent as well, as {"iceCandidates":[]}.
  auto res = restClient_.Do(lctx, "POST", SessionPath(sessionID, "/candidate"), {},
                            ToJSON(NotifyCandidatesRequest{candidates}), DecodeInto(out));
  if (res.err) {
    log.WithError(res.err).Warn("Failed to notify client candidates.");
    return res.err;
  }
  if (!RESTClient::OK(res.value)) {
    return StatusError(log, res.value,
                       {"Tried to notify client candidates for expired session.", "Failed to notify client candidates.",
                        "error notifying client candidates: %s"});
  }
  log.WithFields("numCandidates", candidates.size()).Debug("Client candidates notified.");
  return {};
}

kit::Result<GetServerCandidatesResponse> Client::GetServerCandidates(const kit::Context& ctx,
                                                                     const std::string& sessionID, Time since) const {
  auto log = kit::log::FromContext(ctx).WithFields("sessionId", sessionID);
  auto lctx = log.NewContext(ctx);
  log.WithFields("since", since.String()).Debug("Fetching server candidates...");
  GetServerCandidatesResponse out;
  // The caller passes the Updated value of the previous answer as since to get what came later; a
  // zero Time starts from the beginning.
  auto res = restClient_.Do(lctx, "GET", SessionPath(sessionID, "/servercandidates"),
                            {{"since", std::to_string(since.SinceMillis())}}, std::nullopt, DecodeInto(out));
  if (res.err) {
    // The end of polling cancels the request: stay quiet then.
    if (!IsCancellation(ctx, res.err)) log.WithError(res.err).Warn("Failed to fetch server candidates.");
    return res.err;
  }
  if (!RESTClient::OK(res.value)) {
    return StatusError(log, res.value,
                       {"Tried to fetch server candidates for expired session.", "Failed to fetch server candidates.",
                        "error fetching server candidates: %s"});
  }
  log.WithFields("numCandidates", out.ICECandidates.size(), "updated", out.Updated).Debug("Server candidates fetched.");
  return out;
}

kit::Error Client::DeleteSession(const kit::Context& ctx, const std::string& sessionID) const {
  auto log = kit::log::FromContext(ctx).WithFields("sessionId", sessionID);
  auto lctx = log.NewContext(ctx);
  DeleteSessionResponse out;
  auto res = restClient_.Do(lctx, "DELETE", SessionPath(sessionID), {}, std::nullopt, DecodeInto(out));
  if (res.err) {
    log.WithError(res.err).Warn("Failed to delete session");
    return res.err;
  }
  if (!RESTClient::OK(res.value)) {
    // A 400 is an ordinary failure here, not ErrSessionNotFound, so a caller cleaning up sees the
    // status text instead.
    return StatusError(log, res.value, {nullptr, "Failed to delete session.", "error deleting session: %s"});
  }
  log.Debug("Session deleted.");
  return {};
}

}  // namespace cloud::client
