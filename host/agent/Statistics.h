// A container's statistics from its control groups and /proc.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "Cgroups.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace agent {

struct ContainerSample {
  std::string id;
  std::string cgroupsPath;
  pid_t initPid = -1;  // -1 before the container's process has started
};

// The categories asked for that the guest can tell; a hierarchy the agent
// may not read leaves its categories out.
com::veduv::vantrel::sandbox::v3::ContainerStats sampleContainer(
    const CgroupLayout& layout, const ContainerSample& container,
    const std::set<com::veduv::vantrel::sandbox::v3::StatCategory>& categories);

}  // namespace agent
