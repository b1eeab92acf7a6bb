// Container processes run by an OCI runtime with runc's command line: the
// container's first process through "create" and "start", any other through
// "exec". The runtime makes the container's control groups in every
// hierarchy, so it is used only where they are all the guest's own.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChildReaper.h"
#include "ProcessStdio.h"
#include "RuntimeProcess.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace agent {

class RuncProcess final : public RuntimeProcess {
 public:
  struct Launch {
    std::string runtime;    // the runtime program
    std::string stateRoot;  // the runtime's state directory
    std::string bundle;     // holds config.json
    std::string containerID;
    std::string id;
    bool first = true;  // the container's first process
    std::vector<std::string> environment;
  };

  // The first process is created here (set up, not yet running); another
  // process of the container is only prepared. Throws RPCError with what the
  // runtime said.
  RuncProcess(ChildReaper& reaper, ProcessStdio& stdio, const Launch& launch);
  // The first process takes its container with it.
  ~RuncProcess() override;

  pid_t pid() const override;
  void start() override;
  void signal(int signal) const override;
  ChildReaper::Exit waitForExit() override;

  // The runtime's name for a process: container and process ids joined.
  static std::string runtimeID(const Launch& launch);

 private:
  // One runtime command; throws RPCError with the runtime's log.
  void run(const std::string& command, std::vector<std::string> options, const std::string& target);
  void adoptProcess();

  ChildReaper& reaper_;
  ProcessStdio& stdio_;
  const Launch launch_;
  VantrelOS::UniqueDescriptor null_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  pid_t pid_ = -1;
  mutable std::optional<int> abandoned_;
  VantrelOS::UniqueDescriptor pidfd_;
};

// The runtime program named by `path` or, without one, "runc" in PATH; none
// when there is no such program.
std::optional<std::string> findRuntime(const std::optional<std::string>& path, const std::string& searchPath);

}  // namespace agent
