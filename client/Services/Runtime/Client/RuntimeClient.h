// The client of one container's runtime service. It asks the container's
// Mach service for an endpoint, then holds one connection to that endpoint
// and turns each operation into one request and its reply. Every failed
// exchange comes back as VantrelError internalError naming the operation,
// with the failure as its cause; nothing is retried. Copies share the
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerStats.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "ContainerXPC/XPCClient.h"
#include "Services/Runtime/Client/RuntimeConfiguration.h"
#include "Services/Runtime/Client/RuntimeRoutesAndKeys.h"
#include "Vantrel/ExitStatus.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/Terminal.h"

namespace RuntimeClient {

class RuntimeClient {
 public:
  // Standard input, output and error, in that order; an absent one is not sent.
  using Stdio = std::vector<std::optional<VantrelOS::FileHandle>>;

  // The reply time-out of the copies and the disk snapshot.
  static constexpr std::chrono::seconds copyTimeout{300};

  // "com.veduv.container.runtime.<runtime>.<id>", neither part checked.
  static std::string machServiceLabel(const std::string& runtime, const std::string& id);

  // Asks the sandbox's Mach service for its endpoint (waiting `timeout` for
  // the answer) and connects to it.
  static RuntimeClient create(const std::string& id, const std::string& runtime,
                              std::chrono::nanoseconds timeout);

  // The sandbox id, which is the container id.
  const std::string& id() const { return id_; }
  const std::string& runtime() const { return runtime_; }
  const std::shared_ptr<ContainerXPC::XPCClient>& client() const { return client_; }

  // Boots the sandbox and makes its init process (named by the container id)
  // with these streams; it runs once startProcess() names it. The handles are
  // closed once stored in the request.
  void bootstrap(const Stdio& stdio, const std::vector<NetworkBootstrapInfo>& networkBootstrapInfos,
                 const std::map<std::string, std::string>& dynamicEnv) const;
  SandboxSnapshot state() const;
  // A further process under `processID`, not yet running.
  void createProcess(const std::string& processID, const ContainerResource::ProcessConfiguration& config,
                     const Stdio& stdio) const;
  void startProcess(const std::string& processID) const;
  void stop(const ContainerResource::ContainerStopOptions& options) const;
  // The signal travels as given: a name ("SIGTERM", "KILL") or a number.
  void kill(const std::string& processID, const std::string& signal) const;
  void resize(const std::string& processID, VantrelOS::Terminal::Size size) const;
  // Returns once the process has exited (at once when it already has).
  Vantrel::ExitStatus wait(const std::string& processID) const;
  // A connection to the vsock port inside the sandbox; the caller owns it.
  VantrelOS::FileHandle dial(std::uint32_t port) const;
  // Ends the service (stopping a sandbox that still runs).
  void shutdown() const;
  void copyIn(const std::string& source, const std::string& destination, std::uint32_t mode,
              bool createParents) const;
  void copyOut(const std::string& source, const std::string& destination, bool createParents) const;
  // Writes a consistent copy of the sandbox's disk image `imagePath` to `destinationPath`.
  void snapshotDisk(const std::string& imagePath, const std::string& destinationPath) const;
  ContainerResource::ContainerStats statistics() const;

 private:
  RuntimeClient(std::string id, std::string runtime, std::shared_ptr<ContainerXPC::XPCClient> client)
      : id_(std::move(id)), runtime_(std::move(runtime)), client_(std::move(client)) {}

  std::string id_;
  std::string runtime_;
  std::shared_ptr<ContainerXPC::XPCClient> client_;
};

// What a received runtime message carries. VantrelError invalidArgument when
// the value is missing ("no id", "missing networkBootstrapInfos in bootstrap
// message", "no state data returned"); decoding errors pass on unchanged.
std::string id(const ContainerXPC::XPCMessage& message);
std::vector<NetworkBootstrapInfo> networkBootstrapInfos(const ContainerXPC::XPCMessage& message);
SandboxSnapshot sandboxSnapshot(const ContainerXPC::XPCMessage& message);

}  // namespace RuntimeClient
