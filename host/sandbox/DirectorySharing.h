// Directory-sharing devices of a sandbox: host directories bind-mounted into
// the guest under the device's tag (see GuestLayout.h), read-only where the
// share says so.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sandbox {

// A host user and group whose files keep their numeric ids in the guest.
struct VZSharedOwner {
  uid_t uid;
  gid_t gid;
  friend bool operator==(const VZSharedOwner&, const VZSharedOwner&) = default;
};

struct VZSharedDirectory {
  VZSharedDirectory(std::filesystem::path url, bool readOnly,
                    std::optional<VZSharedOwner> owner = std::nullopt)
      : url(std::move(url)), readOnly(readOnly), owner(owner) {}

  std::filesystem::path url;
  bool readOnly;
  // Without an owner the guest sees every file of the share as nobody's
  // (the host's ids are not the guest's), and what it makes there belongs
  // to the guest's unprivileged host ids. With one, the share is an
  // id-mapped mount: the owner's files show with the owner's ids, what the
  // guest makes as those ids is the owner's on the host, and every other id
  // stays nobody's and cannot be given to a file. The ids must lie within
  // the guest's (see GuestIds).
  std::optional<VZSharedOwner> owner;
};

class VZDirectoryShare {
 public:
  virtual ~VZDirectoryShare() = default;
};

class VZSingleDirectoryShare : public VZDirectoryShare {
 public:
  explicit VZSingleDirectoryShare(VZSharedDirectory directory) : directory(std::move(directory)) {}
  VZSharedDirectory directory;
};

class VZMultipleDirectoryShare : public VZDirectoryShare {
 public:
  // Throws VZError for a name that is not a valid tag.
  explicit VZMultipleDirectoryShare(std::map<std::string, VZSharedDirectory> directories);
  std::map<std::string, VZSharedDirectory> directories;
};

enum class VZLinuxRosettaAvailability { notSupported, notInstalled, installed };

// The host's translator of x86-64 programs. No Linux host has it.
class VZLinuxRosettaDirectoryShare : public VZDirectoryShare {
 public:
  // Throws VZError (notSupported).
  VZLinuxRosettaDirectoryShare();

  static VZLinuxRosettaAvailability availability();
  // Calls the handler with the VZError (notSupported).
  static void installRosetta(const std::function<void(std::exception_ptr)>& completionHandler);
};

struct VZVirtioFileSystemDeviceConfiguration {
  // Throws VZError for an invalid tag (see validateTag).
  explicit VZVirtioFileSystemDeviceConfiguration(std::string tag);

  // A tag names a directory in the guest: 1 to 36 bytes, not "." or "..",
  // without "/" or NUL. Throws VZError (invalidVirtualMachineConfiguration).
  static void validateTag(const std::string& tag);

  std::string tag;
  std::shared_ptr<VZDirectoryShare> share;
};

}  // namespace sandbox
