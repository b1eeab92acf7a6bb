// A disk image on a loop device, attached with automatic clearing: the
// kernel detaches it when its last user is gone, so a crashed process leaves
// no attached device behind once the sandbox that mounted it has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "VantrelOS/UniqueDescriptor.h"

namespace sandbox {

class LoopDevice {
 public:
  // Attaches the file (read-only when asked; bypassing the page cache when
  // `directIO`). Throws std::system_error.
  LoopDevice(const std::filesystem::path& file, bool readOnly, bool directIO);
  // Lets go of the device and waits, at most `detachLimit`, until the kernel
  // has detached it.
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  dev_t device() const { return device_; }
  // The backing file as the kernel reports it.
  const std::string& backingFile() const { return backingFile_; }

  std::chrono::milliseconds detachLimit{20000};

 private:
  std::string path_;
  dev_t device_ = 0;
  std::string backingFile_;
  VantrelOS::UniqueDescriptor handle_;
};

// The backing file of an attached loop device ("/dev/loopN"), empty when the
// device is not attached.
std::string loopBackingFile(const std::string& device);

// Detaches the device when it is still attached to `backingFile` (a device
// that is still in use is detached by the kernel once it is free) and waits,
// at most `limit`, for the kernel to finish: the last user of a device of a
// killed process, its mount, goes some time after the process. True when it
// is detached.
bool detachLoopDevice(const std::string& device, const std::string& backingFile,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(0));

}  // namespace sandbox
