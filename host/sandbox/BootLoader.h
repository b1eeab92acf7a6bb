// The boot loader and platform of a sandbox. The kernel is not booted
// (sandboxes share the host's); its file is checked and recorded, and the
// command line chooses the root filesystem and the first process.
#pragma once

#include <filesystem>
#include <string>

namespace sandbox {

struct VZLinuxBootLoader {
  explicit VZLinuxBootLoader(std::filesystem::path kernelURL) : kernelURL(std::move(kernelURL)) {}

  std::filesystem::path kernelURL;
  std::string commandLine;
};

struct VZGenericPlatformConfiguration {
  // Nested virtualization gives a guest the host's hypervisor device, which
  // only a host that has one can give.
  static bool isNestedVirtualizationSupported();

  bool isNestedVirtualizationEnabled = false;
};

}  // namespace sandbox
