// The handle of one process in a container: the container's init process or
// a further process made in it. Callers start it, resize its terminal, signal
// it and wait for its exit through this interface; tests and other process
// kinds may implement it too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ContainerXPC/XPCClient.h"
#include "VantrelOS/Terminal.h"

namespace ContainerAPIClient {

class ClientProcess {
 public:
  virtual ~ClientProcess() = default;

  virtual std::string id() const = 0;
  virtual void start() = 0;
  virtual void resize(const VantrelOS::Terminal::Size& size) = 0;
  virtual void kill(std::int32_t signal) = 0;
  // Returns once the process has exited, with its exit status.
  virtual std::int32_t wait() = 0;
};

// A process known to the API server, reached over the connection of the
// container client that made it. Copies name the same process and keep the
// connection open while they live.
class ClientProcessImpl : public ClientProcess {
 public:
  ClientProcessImpl(std::string containerId, std::optional<std::string> processId,
                    std::shared_ptr<ContainerXPC::XPCClient> xpcClient);

  const std::string& containerId() const { return containerId_; }
  const std::optional<std::string>& processId() const { return processId_; }

  // The process id; the init process is known by its container's id.
  std::string id() const override;
  void start() override;
  void resize(const VantrelOS::Terminal::Size& size) override;
  void kill(std::int32_t signal) override;
  // VantrelError internalError when the reported status does not fit 32 bits.
  std::int32_t wait() override;

 private:
  ContainerXPC::XPCMessage request(std::string_view route) const;

  std::string containerId_;
  std::optional<std::string> processId_;
  std::shared_ptr<ContainerXPC::XPCClient> xpcClient_;
};

}  // namespace ContainerAPIClient
