#include "client/main/deployment.hpp"

#include "kit/log/log.hpp"

namespace client::main {

// DEPLOYMENT SEAM: the deployment package (client/deployservice) has not
// landed yet; until it does the start-up has no deployment to set up or run.
void InitialiseDeployment(std::shared_ptr<usercontextservice::UserContextService>, std::shared_ptr<nimbra::Service>) {
  kit::log::Debug("printer deployment is not part of this build");
}

kit::Error ExecuteDeployment() { return {}; }

}  // namespace client::main
