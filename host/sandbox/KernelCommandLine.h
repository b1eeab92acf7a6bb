// What a sandbox takes from its kernel command line: the root filesystem and
// the first process with its arguments. Everything else is for the kernel
// the sandbox does not boot.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct KernelCommandLine {
  // "root=/dev/vd<letter>" names a block device; any other value names a
  // directory-sharing device by its tag.
  std::string root;
  std::string rootType;   // "rootfstype=", empty when not given
  bool readOnly = false;  // "ro" (a later "rw" clears it)
  std::string init = "/sbin/init";
  std::vector<std::string> initArguments;  // the words after "--"

  // Words are separated by blanks. Throws VZError when there is no root.
  static KernelCommandLine parse(const std::string& text);

  // The block device index of "/dev/vd<letter>" ("a" is 0); none otherwise.
  std::optional<std::size_t> rootBlockDevice() const;
};

}  // namespace sandbox
