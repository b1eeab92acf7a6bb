// An extension that takes part in making and stopping a framework VM.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Vantrel/Mount.h"
#include "Vantrel/VMConfiguration.h"
#include "VantrelExtras/AddressAllocator.h"
#include "sandbox/VirtualMachineConfiguration.h"

namespace Vantrel {

class VZVirtualMachineInstance;

class VZInstanceExtension : public VMExtension {
 public:
  // While the framework configuration is built: after every standard device,
  // before validation.
  virtual void configureVZ(sandbox::VZVirtualMachineConfiguration&, VantrelExtras::AddressAllocator<char>&,
                           std::size_t /*storageDeviceCount*/,
                           const std::map<std::string, std::vector<Mount>>& /*mountsByID*/) {}
  // Once the instance and its framework VM exist; an error fails the making.
  virtual void didCreate(VZVirtualMachineInstance&) {}
  // While the instance stops, before the framework VM stops; an error is ignored.
  virtual void willStop(VZVirtualMachineInstance&) {}
};

}  // namespace Vantrel
