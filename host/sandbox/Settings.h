// Settings of the sandbox backend for the whole process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sandbox {

// The host ids a sandbox's user namespace maps the guest's ids 0 to count-1
// to: the guest's root is the unprivileged host user `uidBase`.
struct GuestIds {
  uid_t uidBase = 0;
  gid_t gidBase = 0;
  std::uint32_t count = 65536;

  // The range /etc/subuid and /etc/subgid give the user "narvo" (its first
  // range of at least 65536 ids), else the fixed range from 1879048192
  // (0x70000000), which neither the default /etc/subuid allocations nor
  // systemd's container and dynamic ranges use.
  static GuestIds platformDefault();
  static GuestIds fromFiles(const std::string& subuidText, const std::string& subgidText);
};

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
  // The most processes (and threads) one sandbox may have at once.
  std::int64_t pidsLimit = 4096;
  GuestIds guestIds = GuestIds::platformDefault();

  static Settings current();
  // Takes effect for sandboxes made afterwards.
  static void set(Settings settings);
};

}  // namespace sandbox
