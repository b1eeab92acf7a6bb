/*
 * Declares the registry scheme option; the http or https choice named in the help is not enforced
 * here.
 */
#include "Services/ContainerAPIService/Client/Flags/Registry.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

void Registry::declare(ArgumentParser::Declarations& d) {
  d.option(scheme, "scheme",
           {.help = "Scheme to use when connecting to the container registry. One of (http, https)"});
}

}  // namespace ContainerAPIClient::Flags
