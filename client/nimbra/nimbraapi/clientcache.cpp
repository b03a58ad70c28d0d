/*
 * Finds or makes the client for a key under two locks in turn: the map's lock just to reach the
 * slot, then the slot's lock for probing, closing and creating.
 */
#include "client/nimbra/nimbraapi/clientcache.hpp"

#include <cstdint>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"

namespace client::nimbra::nimbraapi {

kit::Result<std::shared_ptr<Client>> ClientCache::GetOrCreate(const kit::Context& ctx, const std::string& key) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto& s = clientPool_[key];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
  }
  // Taken before waiting for the slot. A caller that arrives at second 5 and gets the lock after a
  // probe that succeeded at 7 reuses the client; had that probe ended at 3, it would probe again.
  const auto arrived = std::chrono::steady_clock::now();
  std::lock_guard lock(slot->mu);
  if (slot->client) {
    // Proved ready after this caller came: as fresh as a probe of its own.
    if (slot->readyAt >= arrived) return slot->client;
    if (slot->client->IsReady(ctx)) {
      slot->readyAt = std::chrono::steady_clock::now();
      return slot->client;
    }
    kit::log::FromContext(ctx)
        .WithFields("client", kit::Sprintf("%#x", reinterpret_cast<uintptr_t>(slot->client.get())))
        .Info("Closing stale cached client");
    slot->client->Close();
  }
  auto created = createClient_(ctx, key);
  if (created.err) return created.err;
  slot->client = created.value;
  slot->readyAt = std::chrono::steady_clock::now();
  return created.value;
}

std::shared_ptr<ClientCache> NewClientCache(ClientCache::CreateFunc createClient) {
  return std::make_shared<ClientCache>(std::move(createClient));
}

}  // namespace client::nimbra::nimbraapi
