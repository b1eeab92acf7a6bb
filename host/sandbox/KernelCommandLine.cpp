/*
 * Splits a kernel command line into words and keeps those a sandbox uses; other words before "--"
 * are dropped without an error, and a repeated setting overrides the earlier one. A result leaves
 * parse() only with a root and an absolute init path.
 */
#include "sandbox/KernelCommandLine.h"

#include <sstream>

#include "sandbox/VZError.h"

namespace sandbox {

KernelCommandLine KernelCommandLine::parse(const std::string& text) {
  KernelCommandLine line;
  std::istringstream words(text);
  std::string word;
  bool forInit = false;
  while (words >> word) {
    if (forInit) {
      line.initArguments.push_back(word);
    } else if (word == "--") {
      forInit = true;
    } else if (word == "ro") {
      line.readOnly = true;
    } else if (word == "rw") {
      line.readOnly = false;
    } else if (word.starts_with("root=")) {
      line.root = word.substr(5);
    } else if (word.starts_with("rootfstype=")) {
      line.rootType = word.substr(11);
    } else if (word.starts_with("init=")) {
      line.init = word.substr(5);
    }
  }
  if (line.root.empty())
    throw VZError(VZError::Code::invalidVirtualMachineConfiguration, "the kernel command line names no root");
  if (!line.init.starts_with("/"))
    throw VZError(VZError::Code::invalidVirtualMachineConfiguration,
                  "the init path " + line.init + " is not absolute");
  return line;
}

std::optional<std::size_t> KernelCommandLine::rootBlockDevice() const {
  // The length test rejects partitions such as "/dev/vda1", which has nine characters; "/dev/vdc"
  // passes and gives 'c' - 'a' = 2.
  if (root.size() == 8 && root.starts_with("/dev/vd") && root[7] >= 'a' && root[7] <= 'z')
    return std::size_t(root[7] - 'a');
  return std::nullopt;
}

}  // namespace sandbox
