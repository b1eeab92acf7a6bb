// The contracts of the VM layer: a manager makes VMs from a configuration,
// an instance runs one. Callers start, stop, pause and resume it, reach the
// guest agent and other guest vsock ports, accept the guest's connections
// to host ports, and, where a backend can, attach storage while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Vantrel/AttachedFilesystem.h"
#include "Vantrel/Mount.h"
#include "Vantrel/VMConfiguration.h"
#include "Vantrel/VirtualMachineAgent.h"
#include "Vantrel/VsockListener.h"
#include "VantrelOS/FileHandle.h"

namespace Vantrel {

class VirtualMachineInstance {
 public:
  virtual ~VirtualMachineInstance() = default;

  virtual VirtualMachineInstanceState state() const = 0;
  // The guest's view of the mounts attached at creation, by owner id.
  virtual std::map<std::string, std::vector<AttachedFilesystem>> mounts() const = 0;
  virtual VirtiofsLayout virtiofsLayout() const { return VirtiofsLayout::unified; }

  // A fresh connection to the guest agent each time; the caller closes it.
  virtual std::shared_ptr<VirtualMachineAgent> dialAgent() = 0;
  // A connection to the guest port; the handle's descriptor is the caller's
  // to close (releasing the handle does not).
  virtual VantrelOS::FileHandle dial(std::uint32_t port) = 0;
  // The guest's connections to the host port.
  virtual std::shared_ptr<VsockListener> listen(std::uint32_t port) = 0;

  virtual void start() = 0;
  virtual void stop() = 0;
  // VantrelError unsupported "pause" / "resume" unless the backend can.
  virtual void pause();
  virtual void resume();

  // VantrelError unsupported "hotplug not supported" unless the backend can.
  virtual AttachedFilesystem hotplug(const Mount& mount, const std::string& id);
  // The others do nothing unless the backend can.
  virtual void registerMounts(const std::string& id, const AttachedFilesystem& rootfs,
                              const std::vector<Mount>& additionalMounts);
  virtual void releaseHotplug(const std::string& id);
  virtual void hotplugVirtioFS(const std::vector<Mount>& mounts, const std::string& id);
  virtual void releaseVirtioFS(const std::string& id);
};

}  // namespace Vantrel
