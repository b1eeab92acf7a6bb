/*
 * Copies an interface's addresses, gateways and MTU into the guest part of a new network device
 * configuration, and sets the device's hardware address when the interface has one.
 */
#include "Vantrel/Interface.h"

#include "VantrelError/VantrelError.h"

namespace Vantrel {

sandbox::VZVirtioNetworkDeviceConfiguration makeNetworkDevice(const Interface& interface) {
  sandbox::VZVirtioNetworkDeviceConfiguration device;
  // Without a hardware address the device keeps the one its configuration starts with.
  if (auto mac = interface.macAddress()) {
    auto address = sandbox::VZMACAddress::fromString(mac->description());
    if (!address)
      throw VantrelError(VantrelError::Code::invalidArgument, "invalid mac address " + mac->description());
    device.macAddress = *address;
  }
  device.guest.ipv4Address = interface.ipv4Address();
  device.guest.ipv4Gateway = interface.ipv4Gateway();
  device.guest.ipv6Address = interface.ipv6Address();
  device.guest.ipv6Gateway = interface.ipv6Gateway();
  device.guest.mtu = interface.mtu();
  return device;
}

}  // namespace Vantrel
