// The guest processes the host asked for, by container id and process id.
// The first process of a container (its id is the container's) gets the
// container's namespaces, root and control groups; any other process of the
// container runs inside those of the first.
//
// An OCI runtime (the request's, or runc) runs a container when every cgroup
// hierarchy of the guest is the guest's own, since such a runtime makes
// groups in all of them; otherwise the agent's own way of running processes
// applies the same settings of the runtime spec in the hierarchies it has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Cgroups.h"
#include "ChildReaper.h"
#include "Statistics.h"
#include "SystemCalls.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "vsock/GuestEndpoint.h"
#include "vsock/HostService.h"

namespace agent {

class GuestProcess;

struct ProcessServices {
  ChildReaper& reaper;
  const vsock::GuestEndpoint& endpoint;
  const CgroupLayout& cgroups;
  int agentProgram;  // the agent's own executable, opened O_PATH
  std::filesystem::path stateDirectory;
  const AgentEnvironment& environment;  // PATH finds the OCI runtime
  // The sandbox's host side, which mounts the containers' disks; none
  // outside a sandbox, where the agent mounts them itself.
  vsock::HostServiceClient* host = nullptr;
};

class ProcessTable {
 public:
  // Answers, while it lives, where the roots of the running containers are
  // (see GuestPath.h).
  explicit ProcessTable(ProcessServices services);
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  struct Exit {
    std::int32_t code = 0;
    std::chrono::system_clock::time_point at;
  };

  // Writes the bundle, connects the standard streams and sets the process
  // up without running its program. Throws RPCError.
  void create(const com::veduv::vantrel::sandbox::v3::CreateProcessRequest& request);
  // Runs the program; the process id in the guest.
  pid_t start(const std::string& id, const std::optional<std::string>& containerID);
  void signal(const std::string& id, const std::optional<std::string>& containerID, int signal);
  void resize(const std::string& id, const std::optional<std::string>& containerID, std::uint32_t rows,
              std::uint32_t columns);
  void closeInput(const std::string& id, const std::optional<std::string>& containerID);
  // Blocks until the process has ended; none when `cancelled` answers true first.
  std::optional<Exit> wait(const std::string& id, const std::optional<std::string>& containerID,
                           const std::function<bool()>& cancelled);
  // Ends the process if it still runs and forgets it.
  void remove(const std::string& id, const std::optional<std::string>& containerID);

  // The containers among the ids that the agent knows, in the ids' order.
  std::vector<ContainerSample> containers(const std::vector<std::string>& ids) const;

 private:
  using Key = std::pair<std::string, std::string>;  // container id, process id
  // The root of container `containerID` as its first process sees it; none
  // unless that process lives.
  std::optional<VantrelOS::UniqueDescriptor> openContainerRoot(const std::string& containerID) const;
  // The OCI runtime for a new container; none for the agent's own way.
  std::optional<std::string> chooseRuntime(const std::optional<std::string>& requested) const;
  std::shared_ptr<GuestProcess> find(const std::string& id,
                                     const std::optional<std::string>& containerID) const;

  ProcessServices services_;
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<GuestProcess>> processes_;
};

}  // namespace agent
