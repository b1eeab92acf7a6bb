#include "StagedDisks.h"

#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "FileCalls.h"
#include "MountOptions.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

bool isDiskMount(const VantrelOCI::Mount& mount) {
  return mount.type != "bind" && !MountOptions::parse(mount.options).bind && isBlockDevice(mount.source);
}

}  // namespace

StagedDisks::StagedDisks(vsock::HostServiceClient& host, const fs::path& staging, VantrelOCI::Spec& spec)
    : staging_(staging) {
  try {
    for (auto& mount : spec.mounts) {
      if (!isDiskMount(mount)) continue;
      const auto directory = staging_ / std::to_string(mounted_.size());
      fs::create_directories(directory);
      // "ro" is the container's mount's: the filesystem itself stays as
      // its disk is attached, so that another container of the guest may
      // still mount it writable (one filesystem is either for all).
      auto filesystemOptions = mount.options;
      std::erase(filesystemOptions, "ro");
      mountDiskThroughHost(host, mount.type, mount.source, directory.string(), filesystemOptions);
      mounted_.push_back(directory);
      // The filesystem's own options were the host's to apply; the bind
      // takes the flag words.
      mount.type = "bind";
      mount.source = directory.string();
      mount.options.emplace_back("bind");
    }
  } catch (const std::system_error& error) {
    undo();
    rethrowAsStatus(error);
  } catch (...) {
    undo();
    throw;
  }
}

StagedDisks::~StagedDisks() {
  undo();
}

void StagedDisks::undo() noexcept {
  for (const auto& directory : mounted_)
    if (::umount2(directory.c_str(), MNT_DETACH) != 0)
      spdlog::warn("the staged disk at {} stays mounted: {}", directory.string(), std::strerror(errno));
  mounted_.clear();
  // Only empty directories go: a directory that still holds a mount keeps it.
  std::error_code ignored;
  if (fs::exists(staging_, ignored))
    for (const auto& entry : fs::directory_iterator(staging_, ignored)) ::rmdir(entry.path().c_str());
  ::rmdir(staging_.c_str());
}

}  // namespace agent
