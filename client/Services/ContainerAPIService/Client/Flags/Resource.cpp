/*
 * Declares the options for the CPU count and memory size of a container.
 */
#include "Services/ContainerAPIService/Client/Flags/Resource.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

using ArgumentParser::Name;

void Resource::declare(ArgumentParser::Declarations& d) {
  d.option(cpus, "cpus",
           {.names = Name::shortAndLong(), .help = "Number of CPUs to allocate to the container"});
  // Bound to a string field, so the size suffix is kept for whoever converts the text later.
  d.option(memory, "memory",
           {.names = Name::shortAndLong(),
            .help = "Amount of memory (1MiByte granularity), with optional K, M, G, T, or P suffix"});
}

}  // namespace ContainerAPIClient::Flags
