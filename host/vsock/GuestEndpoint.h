// The guest's side of the hybrid vsock convention, for the one program of a
// sandbox that serves its vsock ports (the guest agent, or a test guest).
// The endpoint binds the sandbox's socket and answers every "CONNECT <port>"
// itself: a connection for a port with a listener is handed to that listener
// after "OK <n>", one for a port a guest program serves is passed to that
// program (GuestProcessPort.h), any other is closed unanswered, which the
// host sees as a refused connection. Connections towards host ports are plain connects.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "VantrelOS/UniqueDescriptor.h"
#include "vsock/HybridVsock.h"

namespace vsock {

class PortListener {
 public:
  explicit PortListener(std::uint32_t port) : port_(port) {}

  std::uint32_t port() const { return port_; }
  // Blocks until the host connects to the port; an invalid descriptor once
  // the listener is closed.
  VantrelOS::UniqueDescriptor accept();
  // Ends accept() and drops connections not yet taken.
  void close();

  // False once closed (the connection is then dropped).
  bool deliver(VantrelOS::UniqueDescriptor connection);

 private:
  std::uint32_t port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<VantrelOS::UniqueDescriptor> pending_;
  bool closed_ = false;
};

class GuestEndpoint {
 public:
  // Binds the socket (a stale file at the path is replaced) and starts
  // answering. Register listeners before the host is expected to connect:
  // until then it is refused and retries. Throws std::system_error.
  explicit GuestEndpoint(std::filesystem::path socketPath = std::filesystem::path(guestSocketPath));
  // Stops answering, closes every listener and removes the socket file.
  ~GuestEndpoint();
  GuestEndpoint(const GuestEndpoint&) = delete;
  GuestEndpoint& operator=(const GuestEndpoint&) = delete;

  // Throws std::system_error(EADDRINUSE) when the port has a listener.
  std::shared_ptr<PortListener> listen(std::uint32_t port);
  // Closes the port's listener; later connections to it are refused.
  void stopListening(std::uint32_t port);
  // Guest to host: a connection to the host's listener on `port`. Throws
  // std::system_error with the connect error.
  VantrelOS::UniqueDescriptor connect(std::uint32_t hostPort) const;

 private:
  void serve();
  void route(VantrelOS::UniqueDescriptor connection, std::uint32_t port);

  std::filesystem::path socketPath_;
  VantrelOS::UniqueDescriptor listening_;
  VantrelOS::UniqueDescriptor wake_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<PortListener>> listeners_;
  std::uint32_t nextHostPort_ = 1u << 30;
  std::thread server_;
};

}  // namespace vsock
