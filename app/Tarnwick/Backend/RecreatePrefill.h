// What the run form starts with when a container is recreated: its command
// line and environment without what its image supplies by itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ContainerService {

struct RecreatePrefill {
  std::vector<std::string> commandArgs;
  std::vector<std::string> customEnv;

  friend bool operator==(const RecreatePrefill&, const RecreatePrefill&) = default;
};

// The parts of a container's record the prefill reads.
struct RecreateSource {
  struct InitProcess {
    std::optional<std::string> executable;
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::vector<std::string>> environment;
  };
  struct Platform {
    std::optional<std::string> os;
    std::optional<std::string> architecture;
  };
  std::optional<InitProcess> initProcess;
  std::optional<std::string> imageReference;
  std::optional<Platform> platform;
};

// Never fails: without the image (or its configuration) the container's own
// command and environment come back whole.
RecreatePrefill recreatePrefill(const RecreateSource& container);

}  // namespace ContainerService
