// The vsock device of a sandbox, over its hybrid vsock socket
// (vsock/HybridVsock.h): connections to guest ports, and listeners for the
// connections the guest opens to host ports. Listeners accept on the
// virtual machine's queue and ask their delegate there.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "VantrelOS/UniqueDescriptor.h"

namespace sandbox {

class VirtualMachineEngine;
class VZVirtioSocketDevice;

class VZVirtioSocketConnection {
 public:
  VZVirtioSocketConnection(VantrelOS::UniqueDescriptor socket, std::uint32_t sourcePort,
                           std::uint32_t destinationPort)
      : socket_(std::move(socket)), sourcePort_(sourcePort), destinationPort_(destinationPort) {}

  // -1 once closed.
  int fileDescriptor() const { return socket_.get(); }
  std::uint32_t sourcePort() const { return sourcePort_; }
  std::uint32_t destinationPort() const { return destinationPort_; }
  void close() { socket_.reset(); }

 private:
  VantrelOS::UniqueDescriptor socket_;
  std::uint32_t sourcePort_;
  std::uint32_t destinationPort_;
};

class VZVirtioSocketListener;

class VZVirtioSocketListenerDelegate {
 public:
  virtual ~VZVirtioSocketListenerDelegate() = default;
  // False refuses the connection, which is then closed.
  virtual bool shouldAcceptNewConnection(VZVirtioSocketListener& listener,
                                         const std::shared_ptr<VZVirtioSocketConnection>& connection,
                                         VZVirtioSocketDevice& device) = 0;
};

class VZVirtioSocketListener {
 public:
  // Not kept alive by the listener: once the delegate is gone, connections
  // are refused.
  std::weak_ptr<VZVirtioSocketListenerDelegate> delegate;
};

class VZSocketDevice {
 public:
  virtual ~VZSocketDevice() = default;
};

class VZVirtioSocketDevice : public VZSocketDevice,
                             public std::enable_shared_from_this<VZVirtioSocketDevice> {
 public:
  using ConnectionHandler =
      std::function<void(std::shared_ptr<VZVirtioSocketConnection> connection, std::exception_ptr error)>;

  explicit VZVirtioSocketDevice(std::shared_ptr<VirtualMachineEngine> engine);
  ~VZVirtioSocketDevice() override;

  // Connects to the guest's port; the handler runs on the VM's queue with
  // the connection or a VZError (the sandbox is not running, nothing
  // listens on the port, the guest did not answer in time).
  void connectToPort(std::uint32_t port, ConnectionHandler completionHandler);
  // Listens for the guest's connections to `port`, replacing the port's
  // earlier listener. Throws VZError when the socket cannot be made.
  void setSocketListener(std::shared_ptr<VZVirtioSocketListener> listener, std::uint32_t port);
  void removeSocketListenerForPort(std::uint32_t port);

 private:
  struct Listeners;
  std::shared_ptr<VirtualMachineEngine> engine_;
  std::filesystem::path socketPath_;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace sandbox
