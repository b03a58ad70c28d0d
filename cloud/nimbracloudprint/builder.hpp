// ClientBuilder: a connected cloud print session built from a link's token.
#pragma once

#include <memory>
#include <string>

#include "cloud/client/client.hpp"
#include "cloud/connection/policy.hpp"
#include "cloud/nimbracloudprint/client.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace cloud::nimbracloudprint {

// Reads the IDs (header entries "srv" and "org", when texts) and the "iat"
// and "exp" claims of a token without checking its signature or its expiry.
kit::Result<cloudPrintID> parseToken(const std::string& token);

class ClientBuilder {
 public:
  ClientBuilder() = default;
  // ctx carries the caller's log fields; its end cancels the build.
  ClientBuilder(std::string versionID, ClientOpts opts, kit::Context ctx, std::string shareToken)
      : versionID(std::move(versionID)),
        opts(std::move(opts)),
        ctx(std::move(ctx)),
        shareToken(std::move(shareToken)) {}

  // Connects through the signalling service, opens the seven channels,
  // exchanges the share token for a print token when none is known, and
  // gives the session. Every task it starts has ended when it returns.
  kit::Result<std::shared_ptr<Client>> Build(client::NewClientOpts signalling, const connection::Policy& policy) const;

  // The print token of the options, else the share token.
  kit::Result<std::string> authToken() const;
  // "failed to connect to Nimbra Print: %w" around the error, or around
  // "link has expired" when the error's text holds 401.
  static kit::Error mapConnectError(const kit::Error& err);
  static bool isCancelled(const kit::Context& c) { return c.Done(); }

  // The channels on a new peer, configured with the receive limit.
  kit::Result<std::shared_ptr<cloudPrintChannels>> createChannels(const std::shared_ptr<peer::Peer>& p) const;
  // The session on a peer whose channels are open; runs the token exchange
  // with ctx when no print token is known.
  std::shared_ptr<Client> newClient(const kit::Context& c, const std::shared_ptr<peer::Peer>& p,
                                    std::shared_ptr<cloudPrintChannels> channels) const;
  // What the peer handler does, run to its end on the calling task: create
  // the channels, wait until all are open (at most opts.ChannelOpenTimeout)
  // and make the session.
  kit::Result<std::shared_ptr<Client>> sessionOnPeer(const kit::Context& c, const std::shared_ptr<peer::Peer>& p) const;

  std::string versionID;
  ClientOpts opts;
  kit::Context ctx;
  std::string shareToken;
  cloudPrintID id;
};

}  // namespace cloud::nimbracloudprint
