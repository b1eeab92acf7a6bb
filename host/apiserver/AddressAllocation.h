// The addresses a new container gets on its networks. Nothing is kept apart
// for the pool: the addresses in use are those of the stored containers'
// attachments, so a deleted container's addresses are free again at once
// and a crash can neither leak nor double-book one.
#pragma once

#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Network.h"

namespace apiserver {

// One attachment per configuration, in order: the lowest IPv4 address of the
// network's subnet that is neither the network's own address, its gateway,
// its broadcast address nor taken by `existing` or an earlier attachment of
// this call, with the network's gateway, the configuration's host name,
// MAC address and MTU. VantrelError notFound for a network not in
// `networks`; invalidState when a subnet has no free address left.
std::vector<ContainerResource::Attachment> allocateAttachments(
    const std::vector<ContainerResource::AttachmentConfiguration>& configurations,
    const std::vector<ContainerResource::NetworkResource>& networks,
    const std::vector<ContainerResource::ContainerSnapshot>& existing);

}  // namespace apiserver
