// What containers and processes ask of a guest, without speaking gRPC:
// VirtualMachineAgent (set-up, mounts, files, environment, processes,
// signals, network, resolver, hosts, statistics) and SocketRelayAgent (the
// guest half of Unix socket relays). Revovid is the one implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantrel/ContainerStatistics.h"
#include "Vantrel/DNS.h"
#include "Vantrel/ExitStatus.h"
#include "Vantrel/Hosts.h"
#include "Vantrel/Interface.h"
#include "Vantrel/UnixSocketConfiguration.h"
#include "VantrelExtras/InterfaceSettings.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace spdlog {
class logger;
}

namespace Vantrel {

// A whole-filesystem control applied to the filesystem holding a path.
enum class FilesystemOperation { freeze, thaw, trim };

struct WriteFileFlags {
  bool createParentDirectories = false;
  bool append = false;
  bool create = false;

  friend bool operator==(const WriteFileFlags&, const WriteFileFlags&) = default;
};

class VirtualMachineAgent {
 public:
  virtual ~VirtualMachineAgent() = default;

  // The first preparation of a fresh guest.
  virtual void standardSetup() = 0;
  // Ends the connection; later calls fail.
  virtual void close() = 0;
  virtual void filesystemOperation(FilesystemOperation operation, const std::string& path) = 0;
  virtual std::string getenv(const std::string& key) = 0;
  virtual void setenv(const std::string& key, const std::string& value) = 0;
  virtual void mount(const VantrelOCI::Mount& mount) = 0;
  virtual void umount(const std::string& path, std::int32_t flags) = 0;
  virtual void mkdir(const std::string& path, bool all, std::uint32_t perms) = 0;
  virtual std::int32_t kill(std::int32_t pid, std::int32_t signal) = 0;
  virtual void sync();
  virtual void writeFile(const std::string& path, const std::vector<std::uint8_t>& data,
                         const WriteFileFlags& flags, std::uint32_t mode);
  virtual void createProcess(const std::string& id, const std::optional<std::string>& containerID,
                             std::optional<std::uint32_t> stdinPort, std::optional<std::uint32_t> stdoutPort,
                             std::optional<std::uint32_t> stderrPort,
                             const std::optional<std::string>& ociRuntimePath,
                             const VantrelOCI::Spec& configuration,
                             const std::optional<std::vector<std::uint8_t>>& options) = 0;
  // The guest process id.
  virtual std::int32_t startProcess(const std::string& id, const std::optional<std::string>& containerID) = 0;
  virtual void signalProcess(const std::string& id, const std::optional<std::string>& containerID,
                             std::int32_t signal) = 0;
  virtual void resizeProcess(const std::string& id, const std::optional<std::string>& containerID,
                             std::uint32_t columns, std::uint32_t rows) = 0;
  virtual ExitStatus waitProcess(const std::string& id, const std::optional<std::string>& containerID,
                                 std::optional<std::int64_t> timeoutInSeconds) = 0;
  virtual void deleteProcess(const std::string& id, const std::optional<std::string>& containerID) = 0;
  virtual void closeProcessStdin(const std::string& id, const std::optional<std::string>& containerID);
  virtual void up(const std::string& name, std::optional<std::uint32_t> mtu) = 0;
  virtual void down(const std::string& name) = 0;
  virtual void addressAdd(const std::string& name, const VantrelExtras::InterfaceAddress& address) = 0;
  virtual void routeAddLink(const std::string& name, const VantrelExtras::LinkRoute& route) = 0;
  virtual void routeAddDefault(const std::string& name, const VantrelExtras::DefaultRoute& route) = 0;
  virtual void configureDNS(const DNS& config, const std::string& location) = 0;
  virtual void configureHosts(const Hosts& config, const std::string& location);
  virtual std::vector<ContainerStatistics> containerStatistics(const std::vector<std::string>& containerIDs,
                                                               StatCategory categories);

  // Configures one guest interface through addressAdd, up and, with the
  // default route, routeAddLink (for a gateway outside the interface's own
  // network) and routeAddDefault. The first failure ends it; what earlier
  // steps did stays.
  void setupInterface(const Interface& interface, const std::string& name, bool setDefaultRoute,
                      const std::shared_ptr<spdlog::logger>& logger = nullptr);
};

class SocketRelayAgent {
 public:
  virtual ~SocketRelayAgent() = default;
  virtual void relaySocket(std::uint32_t port, const UnixSocketConfiguration& configuration) = 0;
  virtual void stopSocketRelay(const UnixSocketConfiguration& configuration) = 0;
};

}  // namespace Vantrel
