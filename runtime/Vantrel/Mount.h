// A filesystem the virtual machine layer attaches to a VM or mounts in the
// guest. Only what the guest kernel's command line reads is modelled here.
#pragma once

#include <string>
#include <vector>

namespace Vantrel {

struct Mount {
  // Placeholder for how the VM attaches the filesystem (block device, shared
  // directory, ...); it carries nothing until the VM layer gives it members.
  struct RuntimeOptions {
    friend bool operator==(const RuntimeOptions&, const RuntimeOptions&) = default;
  };

  // The filesystem kind: "ext4" for a block-device image, "virtiofs" for a shared host directory.
  std::string type;
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  RuntimeOptions runtimeOptions;

  friend bool operator==(const Mount&, const Mount&) = default;
};

}  // namespace Vantrel
