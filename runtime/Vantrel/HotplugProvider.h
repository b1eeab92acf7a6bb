// Attaches and detaches storage while a VM runs, for instances that are given
// one. Nothing in the system provides one yet.
#pragma once

#include <string>
#include <vector>

#include "Vantrel/AttachedFilesystem.h"
#include "Vantrel/Mount.h"

namespace Vantrel {

class HotplugProvider {
 public:
  virtual ~HotplugProvider() = default;
  virtual AttachedFilesystem hotplug(const Mount& mount, const std::string& id) = 0;
  virtual void registerMounts(const std::string& id, const AttachedFilesystem& rootfs,
                              const std::vector<Mount>& additionalMounts) = 0;
  virtual void releaseHotplug(const std::string& id) = 0;
  virtual void hotplugVirtioFS(const std::vector<Mount>& mounts, const std::string& id) = 0;
  virtual void releaseVirtioFS(const std::string& id) = 0;
  virtual void cleanup() {}
};

}  // namespace Vantrel
