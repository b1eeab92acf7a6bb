// Makes VMs from a configuration.
#pragma once

#include <memory>

#include "Vantrel/VMConfiguration.h"
#include "Vantrel/VirtualMachineInstance.h"

namespace Vantrel {

class VirtualMachineManager {
 public:
  virtual ~VirtualMachineManager() = default;
  // The VM, made but not started.
  virtual std::shared_ptr<VirtualMachineInstance> create(const VMCreationConfig& config) = 0;
};

}  // namespace Vantrel
