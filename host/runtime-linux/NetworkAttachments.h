// How the networks a container joins become its sandbox's interfaces and its
// resolver and hosts files. Each interface joins the bridge of its network
// (made or adopted through the vmnet stand-in, which also masquerades the
// outbound traffic of a NAT network) with the address, gateway and hardware
// address the platform allocated.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "Services/Runtime/Client/RuntimeConfiguration.h"
#include "Vantrel/DNS.h"
#include "Vantrel/Hosts.h"
#include "Vantrel/Interface.h"

namespace runtimelinux {

// The attachments of the bootstrap records, in order. VantrelError
// invalidArgument for a record without one, or whose network is not the one
// configured at the same place.
std::vector<ContainerResource::Attachment> attachmentsOf(
    const std::vector<RuntimeClient::NetworkBootstrapInfo>& networks,
    const ContainerResource::ContainerConfiguration& configuration);

// One interface per record, on its network's bridge. VantrelError
// internalError when the bridge cannot be made or joined.
std::vector<std::shared_ptr<Vantrel::Interface>> interfacesOf(
    const std::vector<RuntimeClient::NetworkBootstrapInfo>& networks);

// The resolver settings the container gets: without name servers of its
// own, the first network's gateway, which serves the platform's names and
// forwards the rest. None when the configuration has no resolver settings
// (resolution turned off) or there is nothing to point at.
std::optional<Vantrel::DNS> resolverOf(const ContainerResource::ContainerConfiguration& configuration,
                                       const std::vector<ContainerResource::Attachment>& attachments);

// The default hosts lines and, per attachment, the container's address with
// its host name (without a final dot) and its id.
Vantrel::Hosts hostsOf(const std::string& id, const std::vector<ContainerResource::Attachment>& attachments);

}  // namespace runtimelinux
