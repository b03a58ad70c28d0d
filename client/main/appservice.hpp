// A service that the client service host supervises.
#pragma once

#include <memory>
#include <string>

#include "kit/base/chan.hpp"
#include "kit/base/error.hpp"

namespace client::main {

class AppService {
 public:
  virtual ~AppService() = default;

  // The receive side of the service's error queue; the first error received
  // is the host's reason to shut everything down.
  virtual std::shared_ptr<kit::Chan<kit::Error>> ErrorChannel() = 0;
  // Returns at once; the work runs on tasks the service owns.
  virtual void Serve() = 0;
  virtual std::string ServiceName() = 0;
  virtual kit::Error Shutdown() = 0;
};

}  // namespace client::main
