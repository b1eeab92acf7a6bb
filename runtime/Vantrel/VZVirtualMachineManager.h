// Makes framework VMs that share one kernel, root filesystem and policy.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "Vantrel/Kernel.h"
#include "Vantrel/Mount.h"
#include "Vantrel/VirtualMachineManager.h"

namespace Vantrel {

class VZVirtualMachineManager : public VirtualMachineManager {
 public:
  VZVirtualMachineManager(Kernel kernel, Mount initialFilesystem, bool rosetta, bool nestedVirtualization,
                          std::shared_ptr<spdlog::logger> logger = nullptr)
      : kernel_(std::move(kernel)),
        initialFilesystem_(std::move(initialFilesystem)),
        rosetta_(rosetta),
        nestedVirtualization_(nestedVirtualization),
        logger_(std::move(logger)) {}

  // CPUs and memory are limited to the host's; kernel, root filesystem and
  // Rosetta are the manager's; nested virtualization when either asks. The
  // instance's errors pass through.
  std::shared_ptr<VirtualMachineInstance> create(const VMCreationConfig& config) override;

 private:
  Kernel kernel_;
  Mount initialFilesystem_;
  bool rosetta_;
  bool nestedVirtualization_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace Vantrel
