/*
 * Registers a container's DNS options with the argument parser, giving each member its flag name
 * and help text. The flags are spelled out because they differ from the member names, as with
 * searchDomains and --dns-search.
 */
#include "Services/ContainerAPIService/Client/Flags/DNS.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

void DNS::declare(ArgumentParser::Declarations& d) {
  d.option(nameservers, "nameservers",
           {.names = {"--dns"}, .valueName = "ip", .help = "DNS nameserver IP address"});
  d.option(domain, "domain",
           {.names = {"--dns-domain"}, .valueName = "domain", .help = "Default DNS domain"});
  d.option(options, "options", {.names = {"--dns-option"}, .valueName = "option", .help = "DNS options"});
  d.option(searchDomains, "searchDomains",
           {.names = {"--dns-search"}, .valueName = "domain", .help = "DNS search domains"});
}

}  // namespace ContainerAPIClient::Flags
