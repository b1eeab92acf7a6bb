// One request to the images service over a connection of its own, dropped
// once the reply is in. No request of this protocol has a reply time-out.
#pragma once

#include "ContainerXPC/XPCMessage.h"

namespace ContainerImagesServiceClient {

ContainerXPC::XPCMessage sendToImagesService(const ContainerXPC::XPCMessage& request);

}  // namespace ContainerImagesServiceClient
