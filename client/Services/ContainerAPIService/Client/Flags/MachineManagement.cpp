/*
 * Registers the platform options of a container machine with the parser. The precedence of
 * platform over os and arch is only stated in the help; code that reads the members has to apply
 * it.
 */
#include "Services/ContainerAPIService/Client/Flags/MachineManagement.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

using ArgumentParser::Name;

void MachineManagement::declare(ArgumentParser::Declarations& d) {
  d.option(arch, "arch",
           {.names = Name::shortAndLong(), .help = "Set arch if image can target multiple architectures"});
  d.option(os, "os", {.help = "Set OS if image can target multiple operating systems"});
  d.option(
      platform, "platform",
      {.help = "Platform for the image if it's multi-platform. This takes precedence over --os and --arch"});
}

}  // namespace ContainerAPIClient::Flags
