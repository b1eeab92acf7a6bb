// Mounts in the form the guest agent takes them, shared by containers and
// pods.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Vantrel/AttachedFilesystem.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace Vantrel {

// The guest's mounts never map user or group ids.
inline VantrelOCI::Mount ociMount(std::string type, std::string source, std::string destination,
                                  std::vector<std::string> options) {
  return VantrelOCI::Mount{std::move(type),    std::move(source), std::move(destination),
                           std::move(options), std::nullopt,      std::nullopt};
}

// An attached filesystem as a mount of a container's process: a share is
// bound from where the guest mounted it, anything else is mounted as the
// guest sees it.
inline VantrelOCI::Mount containerMountOf(const AttachedFilesystem& attached) {
  if (attached.type != "virtiofs")
    return ociMount(attached.type, attached.source, attached.destination, attached.options);
  std::vector<std::string> options{"bind"};
  options.insert(options.end(), attached.options.begin(), attached.options.end());
  return ociMount("none", "/run/virtiofs/" + attached.source, attached.destination, std::move(options));
}

// A root filesystem is attached writable whatever its options say; a
// read-only root reaches the container through its runtime spec.
inline std::vector<std::string> withoutReadOnly(std::vector<std::string> options) {
  std::erase(options, "ro");
  return options;
}

}  // namespace Vantrel
