/*
 * Checks the names of directory shares as their configurations are built and answers everything
 * about rosetta as unsupported; failures are VZErrors, thrown or, for an install, handed to the
 * caller's handler.
 */
#include "sandbox/DirectorySharing.h"

#include "sandbox/VZError.h"

namespace sandbox {

void VZVirtioFileSystemDeviceConfiguration::validateTag(const std::string& tag) {
  const bool valid = !tag.empty() && tag.size() <= 36 && tag != "." && tag != ".." &&
                     tag.find('/') == std::string::npos && tag.find('\0') == std::string::npos;
  if (!valid)
    throw VZError(VZError::Code::invalidVirtualMachineConfiguration,
                  "invalid directory sharing tag \"" + tag + "\"");
}

VZVirtioFileSystemDeviceConfiguration::VZVirtioFileSystemDeviceConfiguration(std::string tag)
    : tag(std::move(tag)) {
  // The parameter of the same name hides the member and has been moved from, so the check must go
  // through this->tag.
  validateTag(this->tag);
}

VZMultipleDirectoryShare::VZMultipleDirectoryShare(std::map<std::string, VZSharedDirectory> directories)
    : directories(std::move(directories)) {
  // Each name becomes a directory below the device's own, so it must meet the same rules as a tag.
  for (const auto& [name, directory] : this->directories)
    VZVirtioFileSystemDeviceConfiguration::validateTag(name);
}

VZLinuxRosettaDirectoryShare::VZLinuxRosettaDirectoryShare() {
  throw VZError(VZError::Code::notSupported, "rosetta is not available on this host");
}

VZLinuxRosettaAvailability VZLinuxRosettaDirectoryShare::availability() {
  return VZLinuxRosettaAvailability::notSupported;
}

void VZLinuxRosettaDirectoryShare::installRosetta(
    const std::function<void(std::exception_ptr)>& completionHandler) {
  // The handler runs on the caller's thread, before installRosetta returns.
  completionHandler(std::make_exception_ptr(
      VZError(VZError::Code::notSupported, "rosetta cannot be installed on this host")));
}

}  // namespace sandbox
