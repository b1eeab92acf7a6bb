// A filesystem the virtual machine layer attaches to a VM or mounts in the
// guest.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Vantrel {

struct Mount {
  // How the VM attaches the filesystem: as a virtio block device, a virtio
  // shared directory, whichever fits, or shared with the host.
  struct RuntimeOptions {
    enum class Kind { virtioblk, virtiofs, any, shared };

    Kind kind = Kind::any;
    std::vector<std::string> options;

    static RuntimeOptions virtioblk(std::vector<std::string> options = {}) {
      return {Kind::virtioblk, std::move(options)};
    }
    static RuntimeOptions virtiofs(std::vector<std::string> options = {}) {
      return {Kind::virtiofs, std::move(options)};
    }
    static RuntimeOptions any(std::vector<std::string> options = {}) {
      return {Kind::any, std::move(options)};
    }
    static RuntimeOptions shared() { return {Kind::shared, {}}; }

    friend bool operator==(const RuntimeOptions&, const RuntimeOptions&) = default;
  };

  // The filesystem kind: "ext4" for a block-device image, "virtiofs" for a shared host directory.
  std::string type;
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  RuntimeOptions runtimeOptions;

  bool isBlock() const { return runtimeOptions.kind == RuntimeOptions::Kind::virtioblk; }

  friend bool operator==(const Mount&, const Mount&) = default;
};

}  // namespace Vantrel
