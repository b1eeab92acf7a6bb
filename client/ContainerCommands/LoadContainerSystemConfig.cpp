// The commands' one road to the system configuration. It asks the running
// API server for its roots with the health check of the API-server clients;
// until that client is part of the program, loading fails clearly.
#include "ContainerCommands/Application.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

ContainerPersistence::ContainerSystemConfig Application::loadContainerSystemConfig() {
  throw VantrelError(VantrelError::Code::unsupported,
                     "loading the system configuration is not implemented yet: it needs the health check "
                     "of the API server");
}

}  // namespace ContainerCommands
