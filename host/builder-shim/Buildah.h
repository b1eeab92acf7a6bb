// How the builder runs buildah inside the builder container: chroot
// isolation and the vfs storage driver, the only ones that work in a sandbox
// whose root holds no privilege over the host (no overlay mounts of its own,
// no nested runtime); images only from its own storage, never a registry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace buildershim {

struct BuildahSetup {
  std::filesystem::path program = "/usr/bin/buildah";
  std::filesystem::path storage = "/var/lib/containers/storage";
  std::filesystem::path runStorage = "/run/containers/storage";
  std::filesystem::path policy = "/etc/containers/policy.json";
  std::filesystem::path temporary = "/var/tmp";

  // The program and the options every call begins with, then `arguments`.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;
  std::vector<std::string> environment() const;
};

// Runs buildah and returns what it printed; throws std::runtime_error with
// its output when it fails.
std::string runBuildah(const BuildahSetup& setup, const std::vector<std::string>& arguments);

}  // namespace buildershim
