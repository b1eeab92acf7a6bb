// Settings of the sandbox backend for the whole process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace sandbox {

struct Settings {
  // One directory per sandbox: its record, vsock sockets and mount point.
  // Default: "sandboxes" in the per-user runtime directory.
  std::filesystem::path stateRoot;
  // The group under which every sandbox's cgroups are made, in each
  // hierarchy; it is removed again when its last sandbox is gone.
  std::string cgroupParent = "narvo";
  // How long a host-to-guest vsock connection waits for the guest's answer.
  std::chrono::milliseconds connectTimeout{5000};
  // How long stopping waits for the kernel to let go of a sandbox's
  // processes, groups and loop devices.
  std::chrono::milliseconds teardownLimit{20000};

  static Settings current();
  // Takes effect for sandboxes made afterwards.
  static void set(Settings settings);
};

}  // namespace sandbox
