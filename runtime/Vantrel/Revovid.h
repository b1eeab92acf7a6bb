// The host's handle on the init agent of a Linux guest: every operation is
// one gRPC call (standardSetup and enableRosetta a few) over one vsock
// connection to the agent's port. Copies share the connection; closing
// through one closes it for all. Failures of a call are thrown as they came
// (SandboxContext::RPCError), except the few mappings the operations state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Vantrel/VirtualMachineAgent.h"
#include "VantrelOS/File.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/Linux/Binfmt.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace Vantrel {

namespace SandboxContext {
class GRPCClient;
class ClientProtocol;
}  // namespace SandboxContext

class Revovid final : public VirtualMachineAgent, public SocketRelayAgent {
 public:
  // The guest vsock port the agent listens on.
  static constexpr std::uint32_t port = 1024;

  // What the agent reports of a copy before the data moves.
  class CopyMetadata {
   public:
    CopyMetadata(bool isArchive, std::uint64_t totalSize) : isArchive_(isArchive), totalSize_(totalSize) {}
    bool isArchive() const { return isArchive_; }
    std::uint64_t totalSize() const { return totalSize_; }

   private:
    bool isArchive_;
    std::uint64_t totalSize_;
  };

  // The values of the protocol's copy direction.
  enum class CopyDirection : int { copyIn = 0, copyOut = 1 };

  // Takes a stream socket already connected to the agent's port; the
  // connection owns it from here on. Throws std::system_error when it is not
  // a connected stream socket.
  explicit Revovid(VantrelOS::UniqueDescriptor connection);
  // The same over a handle's descriptor, which the connection owns from here on.
  explicit Revovid(const VantrelOS::FileHandle& connection);

  const std::shared_ptr<SandboxContext::GRPCClient>& grpcClient() const { return grpcClient_; }

  // Refuses new calls, waits for the calls in flight, then closes the
  // connection. Throws RPCError(unavailable) when the connection had broken
  // before; a second close ends the same way as the first.
  void close() override;

  // Process calls.
  void standardSetup() override;
  std::int32_t kill(std::int32_t pid, std::int32_t signal) override;
  void sync() override;
  void createProcess(const std::string& id, const std::optional<std::string>& containerID,
                     std::optional<std::uint32_t> stdinPort, std::optional<std::uint32_t> stdoutPort,
                     std::optional<std::uint32_t> stderrPort,
                     const std::optional<std::string>& ociRuntimePath, const VantrelOCI::Spec& configuration,
                     const std::optional<std::vector<std::uint8_t>>& options) override;
  std::int32_t startProcess(const std::string& id, const std::optional<std::string>& containerID) override;
  void signalProcess(const std::string& id, const std::optional<std::string>& containerID,
                     std::int32_t signal) override;
  void resizeProcess(const std::string& id, const std::optional<std::string>& containerID,
                     std::uint32_t columns, std::uint32_t rows) override;
  // With a time-out, a wait that outlasts it throws VantrelError(timeout).
  ExitStatus waitProcess(const std::string& id, const std::optional<std::string>& containerID,
                         std::optional<std::int64_t> timeoutInSeconds) override;
  void deleteProcess(const std::string& id, const std::optional<std::string>& containerID) override;
  void closeProcessStdin(const std::string& id, const std::optional<std::string>& containerID) override;

  // Statistics.
  std::vector<ContainerStatistics> containerStatistics(const std::vector<std::string>& containerIDs,
                                                       StatCategory categories) override;

  // Filesystem and system calls.
  void mount(const VantrelOCI::Mount& mount) override;
  void umount(const std::string& path, std::int32_t flags) override;
  void mkdir(const std::string& path, bool all, std::uint32_t perms) override;
  void writeFile(const std::string& path, const std::vector<std::uint8_t>& data, const WriteFileFlags& flags,
                 std::uint32_t mode) override;
  // VantrelError notFound when the agent finds no such path.
  VantrelOS::Stat stat(const std::filesystem::path& path);
  // The data travels on the vsock port the caller listens on; this call
  // carries the request and the agent's reports.
  void copy(
      CopyDirection direction, const std::filesystem::path& guestPath, std::uint32_t vsockPort,
      std::uint32_t mode, bool createParents, bool isArchive,
      const std::function<void(const CopyMetadata&)>& onMetadata = [](const CopyMetadata&) {});
  void filesystemOperation(FilesystemOperation operation, const std::string& path) override;
  void setenv(const std::string& key, const std::string& value) override;
  std::string getenv(const std::string& key) override;
  void sysctl(const std::map<std::string, std::string>& settings);
  // A stop request cancels the call in flight (CANCELLED).
  void setTime(std::int64_t sec, std::int32_t usec, std::stop_token stop = {});

  // Network, resolver and hosts calls.
  void up(const std::string& name, std::optional<std::uint32_t> mtu) override;
  void down(const std::string& name) override;
  void addressAdd(const std::string& name, const VantrelExtras::InterfaceAddress& address) override;
  void routeAddLink(const std::string& name, const VantrelExtras::LinkRoute& route) override;
  void routeAddDefault(const std::string& name, const VantrelExtras::DefaultRoute& route) override;
  void configureDNS(const DNS& config, const std::string& location) override;
  void configureHosts(const Hosts& config, const std::string& location) override;

  // Emulator registration and socket relays.
  void setupEmulator(const std::string& binaryPath, const VantrelOS::Binfmt::Entry& configuration);
  void enableRosetta();
  void relaySocket(std::uint32_t port, const UnixSocketConfiguration& configuration) override;
  void stopSocketRelay(const UnixSocketConfiguration& configuration) override;

 private:
  std::shared_ptr<SandboxContext::GRPCClient> grpcClient_;
  std::shared_ptr<SandboxContext::ClientProtocol> client_;
};

}  // namespace Vantrel
