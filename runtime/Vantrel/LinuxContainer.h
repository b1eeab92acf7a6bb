// A Linux container of the runtime. So far: the guest paths that every
// container masks, or mounts read-only, unless it is told otherwise.
#pragma once

#include <string>
#include <vector>

namespace Vantrel {

class LinuxContainer {
 public:
  // Hidden from the container's processes, in this order.
  static std::vector<std::string> defaultMaskedPaths();
  // Mounted read-only in the container, in this order.
  static std::vector<std::string> defaultReadonlyPaths();
};

}  // namespace Vantrel
