// One connected extended client per server or link.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "client/nimbra/nimbraapi/client.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace client::nimbra::nimbraapi {

// Owns the clients of its pool and closes those it replaces. One caller at a
// time: the write lock covers the readiness probe and the creation.
class ClientCache {
 public:
  using CreateFunc = std::function<kit::Result<std::shared_ptr<Client>>(const kit::Context&, const std::string& key)>;

  explicit ClientCache(CreateFunc createClient) : createClient_(std::move(createClient)) {}

  // The cached client when it answers IsReady; otherwise a stale one is closed
  // and a new one made and cached. A creation error is given unchanged and
  // leaves the pool as it was.
  kit::Result<std::shared_ptr<Client>> GetOrCreate(const kit::Context& ctx, const std::string& key);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clientPool_;
  CreateFunc createClient_;
};

std::shared_ptr<ClientCache> NewClientCache(ClientCache::CreateFunc createClient);

}  // namespace client::nimbra::nimbraapi
