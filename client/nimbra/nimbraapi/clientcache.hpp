// One connected extended client per server or link.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/nimbra/nimbraapi/client.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace client::nimbra::nimbraapi {

// Owns the clients of its pool and closes those it replaces. One caller at a
// time per key: that key's lock covers its readiness probe and creation, so a
// server that stalls holds up only the jobs for that server. Callers that
// waited for the lock while a probe or creation ran take its outcome rather
// than probe again, so many jobs at once wait for one probe, not one each.
class ClientCache {
 public:
  using CreateFunc = std::function<kit::Result<std::shared_ptr<Client>>(const kit::Context&, const std::string& key)>;

  explicit ClientCache(CreateFunc createClient) : createClient_(std::move(createClient)) {}

  // The cached client when it answers IsReady; otherwise a stale one is closed
  // and a new one made and cached. A creation error is given unchanged and
  // leaves the pool as it was.
  kit::Result<std::shared_ptr<Client>> GetOrCreate(const kit::Context& ctx, const std::string& key);

 private:
  struct Slot {
    std::mutex mu;  // held across the probe and the creation for this key
    std::shared_ptr<Client> client;
    // When client last proved ready (answered a probe or was made).
    std::chrono::steady_clock::time_point readyAt{};
  };
  std::mutex mu_;  // guards the map only, never held across a request
  std::map<std::string, std::shared_ptr<Slot>> clientPool_;
  CreateFunc createClient_;
};

std::shared_ptr<ClientCache> NewClientCache(ClientCache::CreateFunc createClient);

}  // namespace client::nimbra::nimbraapi
