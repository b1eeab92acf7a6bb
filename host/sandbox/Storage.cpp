/*
 * Checks storage attachments as they are constructed, so that an unusable disk image or network
 * URL fails there with a VZError; no file is kept open.
 */
#include "sandbox/Storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sandbox/VZError.h"

namespace sandbox {

VZDiskImageStorageDeviceAttachment::VZDiskImageStorageDeviceAttachment(
    const std::filesystem::path& url, bool readOnly, VZDiskImageCachingMode cachingMode,
    VZDiskImageSynchronizationMode synchronizationMode)
    : url_(url), readOnly_(readOnly), cachingMode_(cachingMode), synchronizationMode_(synchronizationMode) {
  struct stat status {};
  // stat() follows symbolic links, so a link to a regular file is accepted.
  if (::stat(url.c_str(), &status) != 0)
    throw VZError(VZError::Code::invalidDiskImage,
                  "cannot use disk image " + url.string() + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode))
    throw VZError(VZError::Code::invalidDiskImage, "disk image " + url.string() + " is not a regular file");
  // access() checks against the real user and group ids, not the effective ones.
  if (::access(url.c_str(), readOnly ? R_OK : R_OK | W_OK) != 0)
    throw VZError(VZError::Code::invalidDiskImage,
                  "cannot open disk image " + url.string() + ": " + std::strerror(errno));
}

bool VZNetworkBlockDeviceStorageDeviceAttachment::validateURL(const std::string& url) {
  for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"})
    if (url.starts_with(scheme) && url.size() > std::strlen(scheme)) return true;
  return false;
}

VZNetworkBlockDeviceStorageDeviceAttachment::VZNetworkBlockDeviceStorageDeviceAttachment(
    std::string url, double timeout, bool forcedReadOnly, VZDiskSynchronizationMode synchronizationMode)
    : url_(std::move(url)),
      timeout_(timeout),
      forcedReadOnly_(forcedReadOnly),
      synchronizationMode_(synchronizationMode) {
  // The member is checked because the parameter has been moved from.
  if (!validateURL(url_))
    throw VZError(VZError::Code::invalidVirtualMachineConfiguration,
                  "invalid network block device URL " + url_);
}

}  // namespace sandbox
