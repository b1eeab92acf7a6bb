// The API server's client for containers and the processes in them. Each
// operation is one request over the client's own connection; failures come
// back as VantrelErrors with fixed messages. Copies share the connection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ContainerStats.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "ContainerXPC/XPCClient.h"
#include "Services/ContainerAPIService/Client/ClientProcess.h"
#include "Vantrel/Kernel.h"
#include "VantrelOS/FileHandle.h"

namespace ContainerAPIClient {

class ContainerClient {
 public:
  // Standard input, output and error of a process, in that order; an empty
  // element leaves that stream out. Each handle given is closed once the
  // request holds its own copy.
  using Stdio = std::vector<std::optional<VantrelOS::FileHandle>>;

  // Connects (lazily) to the API server.
  ContainerClient();

  std::shared_ptr<ContainerXPC::XPCClient> xpcClient;

  void create(const ContainerResource::ContainerConfiguration& configuration,
              const ContainerResource::ContainerCreateOptions& options, const Vantrel::Kernel& kernel,
              const std::optional<std::string>& initImage = std::nullopt,
              const std::optional<std::vector<std::uint8_t>>& runtimeData = std::nullopt) const;
  std::vector<ContainerResource::ContainerSnapshot> list(
      const ContainerResource::ContainerListFilters& filters) const;
  // VantrelError notFound when no container has that id.
  ContainerResource::ContainerSnapshot get(const std::string& id) const;
  ClientProcessImpl bootstrap(const std::string& id, const Stdio& stdio,
                              const std::map<std::string, std::string>& dynamicEnv) const;
  ClientProcessImpl createProcess(const std::string& containerId, const std::string& processId,
                                  const ContainerResource::ProcessConfiguration& configuration,
                                  const Stdio& stdio) const;
  // Signals the whole container with a signal name such as "KILL".
  void kill(const std::string& id, const std::string& signal) const;
  void stop(const std::string& id, const ContainerResource::ContainerStopOptions& opts =
                                       ContainerResource::ContainerStopOptions::default_) const;
  // `delete` is spelled `delete_`, as the name is a keyword here.
  void delete_(const std::string& id, bool force) const;
  std::uint64_t diskUsage(const std::string& id) const;
  // The container's standard-output log and its boot log. The handles own
  // their descriptors: they stay open until the caller closes them or drops
  // the last copy.
  std::array<VantrelOS::FileHandle, 2> logs(const std::string& id) const;
  // A socket connected to the port inside the container, owned as `logs` gives.
  VantrelOS::FileHandle dial(const std::string& id, std::uint32_t port) const;
  void copyIn(const std::string& id, const std::string& source, const std::string& destination,
              std::uint32_t mode, bool createParents) const;
  void copyOut(const std::string& id, const std::string& source, const std::string& destination,
               bool createParents) const;
  ContainerResource::ContainerStats stats(const std::string& id) const;
  // Writes a tar archive of the container's filesystem at that host path.
  // `export` is spelled `export_`, as the name is a keyword here.
  void export_(const std::string& id, const std::filesystem::path& archive) const;
};

}  // namespace ContainerAPIClient
