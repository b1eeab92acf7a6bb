// Block devices of a sandbox. A disk image is attached to a loop device and
// shows in the guest as "/dev/vd<letter>", letters in configuration order.
// Network block devices are described but cannot be attached by this
// backend: booting with one fails.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace sandbox {

enum class VZDiskImageCachingMode { automatic, uncached, cached };
enum class VZDiskImageSynchronizationMode { full, fsync, none };
enum class VZDiskSynchronizationMode { full, none };

class VZStorageDeviceAttachment {
 public:
  virtual ~VZStorageDeviceAttachment() = default;
  virtual bool isReadOnly() const = 0;
};

class VZDiskImageStorageDeviceAttachment : public VZStorageDeviceAttachment {
 public:
  // Throws VZError (invalidDiskImage) when the image is not a regular file
  // that can be opened as asked.
  VZDiskImageStorageDeviceAttachment(const std::filesystem::path& url, bool readOnly,
                                     VZDiskImageCachingMode cachingMode,
                                     VZDiskImageSynchronizationMode synchronizationMode);

  const std::filesystem::path& url() const { return url_; }
  bool isReadOnly() const override { return readOnly_; }
  VZDiskImageCachingMode cachingMode() const { return cachingMode_; }
  VZDiskImageSynchronizationMode synchronizationMode() const { return synchronizationMode_; }

 private:
  std::filesystem::path url_;
  bool readOnly_;
  VZDiskImageCachingMode cachingMode_;
  VZDiskImageSynchronizationMode synchronizationMode_;
};

class VZNetworkBlockDeviceStorageDeviceAttachment : public VZStorageDeviceAttachment {
 public:
  // Throws VZError (invalidVirtualMachineConfiguration) for a URL that is not
  // an NBD URL.
  VZNetworkBlockDeviceStorageDeviceAttachment(std::string url, double timeout, bool forcedReadOnly,
                                              VZDiskSynchronizationMode synchronizationMode);

  // Whether the text is an "nbd", "nbds", "nbd+unix" or "nbds+unix" URL.
  static bool validateURL(const std::string& url);

  const std::string& url() const { return url_; }
  double timeout() const { return timeout_; }
  bool isForcedReadOnly() const { return forcedReadOnly_; }
  bool isReadOnly() const override { return forcedReadOnly_; }
  VZDiskSynchronizationMode synchronizationMode() const { return synchronizationMode_; }

 private:
  std::string url_;
  double timeout_;
  bool forcedReadOnly_;
  VZDiskSynchronizationMode synchronizationMode_;
};

struct VZVirtioBlockDeviceConfiguration {
  explicit VZVirtioBlockDeviceConfiguration(std::shared_ptr<VZStorageDeviceAttachment> attachment)
      : attachment(std::move(attachment)) {}

  std::shared_ptr<VZStorageDeviceAttachment> attachment;
};

}  // namespace sandbox
