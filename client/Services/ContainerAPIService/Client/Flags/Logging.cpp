/*
 * Registers the debug switch with the parser; the variable in its help is not read here.
 */
#include "Services/ContainerAPIService/Client/Flags/Logging.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

void Logging::declare(ArgumentParser::Declarations& d) {
  d.flag(debug, "debug", {.help = "Enable debug output [environment: CONTAINER_DEBUG]"});
}

}  // namespace ContainerAPIClient::Flags
