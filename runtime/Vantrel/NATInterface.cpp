/*
 * Makes the interface's virtio network device and attaches it to the framework's NAT.
 */
#include "Vantrel/NATInterface.h"

namespace Vantrel {

sandbox::VZVirtioNetworkDeviceConfiguration NATInterface::device() const {
  auto device = makeNetworkDevice(*this);
  device.attachment = std::make_shared<sandbox::VZNATNetworkDeviceAttachment>();
  return device;
}

}  // namespace Vantrel
