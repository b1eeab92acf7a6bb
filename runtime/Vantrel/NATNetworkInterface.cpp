/*
 * Makes a virtio network device attached to the vmnet network the interface refers to.
 */
#include "Vantrel/NATNetworkInterface.h"

#include "VantrelError/VantrelError.h"

namespace Vantrel {

sandbox::VZVirtioNetworkDeviceConfiguration NATNetworkInterface::device() const {
  // Checked first, so no attachment is made over a null reference.
  if (!reference_)
    throw VantrelError(VantrelError::Code::invalidArgument, "interface has no vmnet network reference");
  auto device = makeNetworkDevice(*this);
  device.attachment = std::make_shared<sandbox::VZVmnetNetworkDeviceAttachment>(reference_);
  return device;
}

}  // namespace Vantrel
