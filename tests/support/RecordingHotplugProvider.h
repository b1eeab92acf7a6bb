// A hot-plug provider for tests of code that adds storage to a running VM:
// it attaches nothing, answers each hot-plug with the mount as the guest
// would see it on the next free block device, records every call in order,
// and fails the calls it is told to.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Vantrel/HotplugProvider.h"
#include "VantrelError/VantrelError.h"

namespace testsupport {

class RecordingHotplugProvider : public Vantrel::HotplugProvider {
 public:
  // "hotplug <id>", "registerMounts <id>", "releaseHotplug <id>",
  // "hotplugVirtioFS <id>", "releaseVirtioFS <id>".
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // The mounts handed to hotplug(), in order.
  std::vector<Vantrel::Mount> hotplugged() const {
    std::lock_guard guard(mutex_);
    return hotplugged_;
  }
  // Later calls of the method ("hotplug", "registerMounts", ...) throw.
  void fail(const std::string& method) {
    std::lock_guard guard(mutex_);
    failing_.insert(method);
  }

  Vantrel::AttachedFilesystem hotplug(const Vantrel::Mount& mount, const std::string& id) override {
    record("hotplug", id);
    std::lock_guard guard(mutex_);
    hotplugged_.push_back(mount);
    const std::string device = "/dev/vd" + std::string(1, static_cast<char>('b' + hotplugged_.size() - 1));
    return Vantrel::AttachedFilesystem(mount.type, device, mount.destination, mount.options);
  }
  void registerMounts(const std::string& id, const Vantrel::AttachedFilesystem&,
                      const std::vector<Vantrel::Mount>&) override {
    record("registerMounts", id);
  }
  void releaseHotplug(const std::string& id) override { record("releaseHotplug", id); }
  void hotplugVirtioFS(const std::vector<Vantrel::Mount>&, const std::string& id) override {
    record("hotplugVirtioFS", id);
  }
  void releaseVirtioFS(const std::string& id) override { record("releaseVirtioFS", id); }

 private:
  void record(const std::string& method, const std::string& id) {
    std::lock_guard guard(mutex_);
    calls_.push_back(method + " " + id);
    if (failing_.count(method))
      throw VantrelError(VantrelError::Code::internalError, method + " failed for " + id);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Vantrel::Mount> hotplugged_;
  std::set<std::string> failing_;
};

}  // namespace testsupport
