#include "client/nimbra/nimbraapi/clientcache.hpp"

#include <cstdint>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"

namespace client::nimbra::nimbraapi {

kit::Result<std::shared_ptr<Client>> ClientCache::GetOrCreate(const kit::Context& ctx, const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = clientPool_.find(key);
  if (it != clientPool_.end()) {
    if (it->second->IsReady(ctx)) return it->second;
    kit::log::FromContext(ctx)
        .WithFields("client", kit::Sprintf("%#x", reinterpret_cast<uintptr_t>(it->second.get())))
        .Info("Closing stale cached client");
    it->second->Close();
  }
  auto created = createClient_(ctx, key);
  if (created.err) return created.err;
  clientPool_[key] = created.value;
  return created.value;
}

std::shared_ptr<ClientCache> NewClientCache(ClientCache::CreateFunc createClient) {
  return std::make_shared<ClientCache>(std::move(createClient));
}

}  // namespace client::nimbra::nimbraapi
