// `registry logout`: removes the stored login of a registry, if there is one.
#include "ContainerCommands/Registry/RegistryCommands.h"
#include "Services/ContainerAPIService/Client/Constants.h"
#include "VantrelOCI/Client/KeychainHelper.h"

namespace ContainerCommands {

void Application::RegistryLogout::run() {
  const VantrelOCI::KeychainHelper keychain(std::string(ContainerAPIClient::Constants::keychainID),
                                            std::nullopt);
  keychain.deleteLogin(VantrelOCI::registryLoginHost(registry));
}

}  // namespace ContainerCommands
