/*
 * Builds cloud print clients and hands them out by link URL. GetClient asks the cache, which falls
 * back on NewClient. That function takes the link's record from the server link map, or parses and
 * stores it, then builds a session under the configured connection policy and tries to add a print
 * token to the record. The cache, the link map and the options adjuster are shared by the whole
 * process, so an adjuster affects just the clients built after it is set.
 */
#include "client/nimbra/cloudprint/cloudprint/cloudprint.hpp"

#include <mutex>

#include "client/main/version.hpp"
#include "client/nimbra/nimbraapi/clientcache.hpp"
#include "cloud/nimbracloudprint/builder.hpp"
#include "kit/base/format.hpp"
#include "kit/log/log.hpp"

namespace client::nimbra::cloudprint::cloudprint {

namespace ncp = ::cloud::nimbracloudprint;

namespace {

std::mutex adjustMu;
OptionsAdjuster adjuster;

// Returns a copy, so adjustMu is free again before the adjuster runs; an adjuster that called
// SetOptionsAdjuster while the lock was held would block on it.
OptionsAdjuster currentAdjuster() {
  std::lock_guard lock(adjustMu);
  return adjuster;
}

// Never destroyed: nothing closes the cached clients at shut-down, and their
// peer connections must not be torn down among the process's static objects.
nimbraapi::ClientCache& cache() {
  static auto* c = new nimbraapi::ClientCache(
      [](const kit::Context& ctx, const std::string& linkURL) -> kit::Result<std::shared_ptr<nimbraapi::Client>> {
        auto log = kit::log::FromContext(ctx);
        log.Debug("No cached Cloud Print client. Creating a new one now...");
        auto made = NewClient(ctx, linkURL);
        if (made.err) {
          // The error is logged here and returned unchanged, so the caller sees the text that the
          // log shows. A direct call of NewClient does not write this line.
          log.WithError(made.err).Error("Failed to create Cloud Print client.");
          return made.err;
        }
        return std::shared_ptr<nimbraapi::Client>(made.value);
      });
  return *c;
}

}  // namespace

std::string VersionID() {
  return kit::Sprintf("%s/%s", kit::Sprintf("%s %s", ProductLabel, main::ClientVersion), PlatformID);
}

void SetOptionsAdjuster(OptionsAdjuster adjust) {
  std::lock_guard lock(adjustMu);
  adjuster = std::move(adjust);
}

cloud::connection::Policy connectionPolicy(const config::NPClientConfig& cfg) {
  // The configuration says what to disable and the policy says what to allow, hence the negations:
  // DisableHost = true gives Host:false.
  cloud::connection::Policy p{.Host = !cfg.CloudPrint.DisableHost,
                              .STUN = !cfg.CloudPrint.DisableSTUN,
                              .TURN = !cfg.CloudPrint.DisableTURN,
                              .IdleKeepAlive = kit::Duration(-1)};
  kit::log::WithFields("policy", p.String()).Debug("Configured connection policy");
  return p;
}

kit::Result<std::shared_ptr<Client>> GetClient(const kit::Context& ctx, const std::string& linkURL) {
  kit::log::FromContext(ctx).Debug("Getting cached cloud print client...");
  auto got = cache().GetOrCreate(ctx, linkURL);
  if (got.err) return got.err;
  // The cast needs no run-time check because the cache's maker returns nothing but clients from
  // NewClient, which are of this type.
  return std::static_pointer_cast<Client>(got.value);
}

kit::Result<std::shared_ptr<Client>> NewClient(const kit::Context& ctx, const std::string& linkURL) {
  if (linkURL.empty()) return kit::Error::New("no link set - Cloud Print connection is disabled");
  auto log = kit::log::FromContext(ctx);
  log.Info("Creating Cloud Print Client...");

  cloudprintlink::Link link;
  if (auto stored = cloudprintlink::GetServerLink(linkURL)) {
    link = *stored;
    log.WithFields("linkServerID", link.ServerID).Info("Retrieved link for server from memory");
  } else {
    log.Info("no link in memory parsing URL");
    auto parsed = cloudprintlink::ParseLink(linkURL);
    if (parsed.err) return kit::Errorf("failed creating client: %w", parsed.err);
    link = parsed.value;
    // Stored before the session is built, so if that fails, a later call for the same URL still
    // finds the record and skips parsing.
    cloudprintlink::StoreServerLink(link);
    log.WithFields("linkServerID", link.ServerID).Debug("Parsed Cloud Print link for server");
  }

  ncp::ClientOpts opts;
  opts.PingAfterUsePeriod = std::chrono::seconds(300);
  opts.CompressPrintJobs = true;
  opts.PrintToken = link.PrintToken;
  opts.DataChannelChunkedRecvLimit = 0;
  cloud::client::NewClientOpts signalling;
  signalling.Host = link.Hostname;
  // Runs after the values above are set, so it can replace them; with no adjuster set the function
  // is empty and is skipped.
  if (auto adjust = currentAdjuster()) adjust(signalling, opts);

  // The session gets a background context carrying this logger, not ctx: it stays cached after the
  // call, so it must not end with the caller's context.
  ncp::ClientBuilder builder(VersionID(), opts, log.NewContext(kit::Context::Background()), link.ShareToken);
  auto session = builder.Build(signalling, connectionPolicy(config::Current()));
  if (session.err) {
    log.WithError(session.err).Error("failed to create client");
    return kit::Errorf("failed creating client: %w", session.err);
  }

  if (link.PrintToken.empty()) {
    log.Info("no existing print token for link");
    auto token = session.value->PrintToken();
    if (token.err) {
      // Not fatal: the client is still returned, and as the stored record keeps its empty print
      // token, the next NewClient for this link tries the exchange again.
      log.WithError(token.err).Warn("Unable to create client with print token, link share token will be used instead.");
    } else {
      link.PrintToken = token.value;
      cloudprintlink::StoreServerLink(link);
    }
  }
  auto client = std::make_shared<Client>(link, session.value);
  log.Debug("Successfully created Cloud Print client.");
  return client;
}

kit::Result<nimbraapi::Printers> Client::GetPrinters(const kit::Context& ctx) {
  auto log = kit::log::FromContext(ctx);
  log.Info("Getting Nimbra Cloud Print printers...");
  auto printers = session_->QueryPrinters(ctx);
  if (printers.err) return printers.err;
  // Logged before the list is moved into the result, with numbers from 1.
  for (size_t i = 0; i < printers.value.size(); i++) {
    log.WithFields("number", i + 1, "name", printers.value[i].Name).Debug("Printer retrieved");
  }
  if (printers.value.empty()) log.Debug("No printers published by Nimbra Server");
  return nimbraapi::Printers(std::move(printers.value));
}

}  // namespace client::nimbra::cloudprint::cloudprint
