// The printer deployment as the start-up drives it: set up once, then one run.
#pragma once

#include <memory>

#include "client/nimbra/service.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/base/error.hpp"

namespace client::main {

// Registers the deployment's event queue, starts its event loop and the session watcher.
void InitialiseDeployment(std::shared_ptr<usercontextservice::UserContextService> ucs,
                          std::shared_ptr<nimbra::Service> service);
// The start-up run: reload the remembered state, check the user context
// service, deploy the known server's printers.
kit::Error ExecuteDeployment();

}  // namespace client::main
