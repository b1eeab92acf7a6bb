// The runtime service of one container: it owns the container's sandbox
// from bootstrap to stop and answers the runtime routes for it. Exit codes
// are kept for as long as the service runs, so a wait on a process that has
// already ended answers at once. When the init process ends by itself the
// sandbox is stopped and cleaned up; the service then still answers state
// and wait until it is shut down. The init process's output goes to the
// container's output log in the service's directory besides its client
// (OutputLog.h), so the log outlives the client and the API server.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ContainerLog/Logger.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/RuntimeStatus.h"
#include "ContainerXPC/XPCServer.h"
#include "JSONCoding/Date.h"
#include "Services/Runtime/Client/ExitMonitor.h"
#include "Services/Runtime/Client/RuntimeConfiguration.h"
#include "Vantrel/ExitStatus.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxProcess.h"
#include "Vantrel/VirtualMachineManager.h"
#include "Vantrel/Writer.h"

namespace runtimelinux {

class SandboxService {
 public:
  // `onShutdown` runs once the shutdown route has done its work; it ends the
  // serving.
  SandboxService(std::string id, RuntimeClient::RuntimeConfiguration configuration,
                 std::shared_ptr<Vantrel::VirtualMachineManager> vmm, ContainerLog::Logger log,
                 std::function<void()> onShutdown);
  // Stops a sandbox that still runs.
  ~SandboxService();
  SandboxService(const SandboxService&) = delete;
  SandboxService& operator=(const SandboxService&) = delete;

  // Every route but createEndpoint, which the service's named listener answers.
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

  // Stops the sandbox if it runs; nothing happens when it does not.
  void stopSandbox();

 private:
  using XPCMessage = ContainerXPC::XPCMessage;

  XPCMessage bootstrap(const XPCMessage& request);
  XPCMessage createProcess(const XPCMessage& request);
  XPCMessage start(const XPCMessage& request);
  XPCMessage exec(const XPCMessage& request);
  XPCMessage kill(const XPCMessage& request);
  XPCMessage resize(const XPCMessage& request);
  XPCMessage wait(const XPCMessage& request);
  XPCMessage state(const XPCMessage& request);
  XPCMessage statistics(const XPCMessage& request);
  XPCMessage dial(const XPCMessage& request);
  XPCMessage copyIn(const XPCMessage& request);
  XPCMessage copyOut(const XPCMessage& request);
  XPCMessage snapshotDisk(const XPCMessage& request);
  XPCMessage stop(const XPCMessage& request);
  XPCMessage shutdown(const XPCMessage& request);

  // The container once bootstrapped and not yet stopped; invalidState otherwise.
  std::shared_ptr<Vantrel::LinuxContainer> runningContainer(const std::string& operation);
  // A started process that has not ended; notFound otherwise.
  std::shared_ptr<Vantrel::LinuxProcess> process(const std::string& processID);
  // Whether the process has ended, waiting up to `limit` for it to.
  bool waitForExit(const std::string& processID, std::chrono::milliseconds limit);
  void recordExit(const std::string& processID, const Vantrel::ExitStatus& status);
  // Under lifecycleMutex_.
  void stopLocked(const std::optional<ContainerResource::ContainerStopOptions>& options);

  const std::string id_;
  const RuntimeClient::RuntimeConfiguration configuration_;
  const std::shared_ptr<Vantrel::VirtualMachineManager> vmm_;
  const std::function<void()> onShutdown_;
  ContainerLog::Logger log_;

  // Bootstrap, stop and shutdown one at a time.
  std::mutex lifecycleMutex_;

  std::mutex mutex_;
  std::condition_variable exited_;
  ContainerResource::RuntimeStatus status_ = ContainerResource::RuntimeStatus::stopped;
  std::shared_ptr<Vantrel::LinuxContainer> container_;
  bool initStarted_ = false;
  std::optional<JSONCoding::Date> startedDate_;
  // The networks the sandbox joined at bootstrap.
  std::vector<ContainerResource::Attachment> attachments_;
  struct PendingProcess {
    Vantrel::LinuxProcessConfiguration settings;
    std::vector<std::shared_ptr<Vantrel::Writer>> outputs;
  };
  // Created and not yet started.
  std::map<std::string, PendingProcess> pending_;
  // Started and not yet ended.
  std::map<std::string, std::shared_ptr<Vantrel::LinuxProcess>> processes_;
  std::map<std::string, Vantrel::ExitStatus> exits_;
  // The output streams of each process that has not ended.
  std::map<std::string, std::vector<std::shared_ptr<Vantrel::Writer>>> outputs_;
  bool shuttingDown_ = false;

  // Stops the sandbox after its init process has ended by itself.
  std::jthread stopper_;
  // Last: its tracking threads, which report here, end before the rest goes.
  std::unique_ptr<RuntimeClient::ExitMonitor> monitor_;
};

}  // namespace runtimelinux
