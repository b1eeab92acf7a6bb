// Removes what sandboxes of crashed owners left: their processes, groups,
// loop devices, host links and directories. A sandbox whose owner still runs
// is never touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace sandbox {

struct SweepReport {
  std::vector<std::string> removed;     // sandbox ids
  std::vector<std::string> incomplete;  // sandbox ids whose resources did not all go in time
};

SweepReport sweepSandboxes(const std::filesystem::path& stateRoot,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// sweepSandboxes the first time this process asks for the root.
void sweepOnce(const std::filesystem::path& stateRoot);

}  // namespace sandbox
