/*
 * Joins host code and the guest through Unix sockets. An outgoing connection is made on the
 * engine's worker, and its outcome is handed back on the machine's queue. Each listened port has a
 * socket file of its own and an accept loop on that queue, which asks the port's delegate about
 * every new peer. The port table is guarded by a mutex that is released before the queue is waited
 * for, since a callback on the queue may itself want the table.
 */
#include "sandbox/SocketDevice.h"

#include <unistd.h>

#include <asio.hpp>
#include <map>
#include <mutex>
#include <system_error>

#include "VantrelOS/SerialQueueStrand.h"
#include "sandbox/VZError.h"
#include "sandbox/VirtualMachineEngine.h"
#include "vsock/HybridVsock.h"

namespace sandbox {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

struct PortListener {
  PortListener(const VantrelOS::SerialQueue& queue, std::filesystem::path path,
               std::shared_ptr<VZVirtioSocketListener> listener)
      : acceptor(queue.strand().executor), path(std::move(path)), listener(std::move(listener)) {}
  Acceptor acceptor;
  std::filesystem::path path;
  std::shared_ptr<VZVirtioSocketListener> listener;
};

}  // namespace

struct VZVirtioSocketDevice::Listeners {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<PortListener>> ports;
};

namespace {

// Takes the next connection of the port, on the machine's queue, for as long
// as the port's listener is installed.
void acceptNext(const std::shared_ptr<PortListener>& port, std::uint32_t number,
                std::weak_ptr<VZVirtioSocketDevice> device) {
  // The handler shares ownership of the port, so the acceptor outlives its table entry until the
  // cancelled accept has been delivered. The device is held weakly, so a waiting accept does not
  // keep it alive.
  port->acceptor.async_accept([port, number, device](std::error_code error,
                                                     asio::local::stream_protocol::socket peer) {
    // Closing the acceptor ends the loop. A waiting accept reports operation_aborted, while one
    // that had already completed when the close ran is caught by is_open().
    if (error == asio::error::operation_aborted || !port->acceptor.is_open()) return;
    if (!error) {
      auto connection =
          std::make_shared<VZVirtioSocketConnection>(VantrelOS::UniqueDescriptor(peer.release()), 0, number);
      auto owner = device.lock();
      // Looked up again for each connection, so a delegate set or dropped later counts from the
      // next one.
      auto delegate = port->listener->delegate.lock();
      const bool accepted =
          owner && delegate && delegate->shouldAcceptNewConnection(*port->listener, connection, *owner);
      if (!accepted) connection->close();
    }
    acceptNext(port, number, device);
  });
}

void closePort(const std::shared_ptr<PortListener>& port) {
  std::error_code ignored;
  port->acceptor.close(ignored);
  // Closing a Unix socket leaves its file in place, so the file is removed separately.
  std::filesystem::remove(port->path, ignored);
}

}  // namespace

VZVirtioSocketDevice::VZVirtioSocketDevice(std::shared_ptr<VirtualMachineEngine> engine)
    : engine_(std::move(engine)),
      socketPath_(engine_->directory().vsockSocket()),
      listeners_(std::make_shared<Listeners>()) {}

VZVirtioSocketDevice::~VZVirtioSocketDevice() {
  std::map<std::uint32_t, std::shared_ptr<PortListener>> ports;
  {
    std::lock_guard lock(listeners_->mutex);
    ports.swap(listeners_->ports);
  }
  // The weak references to this device have expired by now, so a connection that still arrives
  // before its port closes is refused.
  for (auto& [number, port] : ports) engine_->queue().sync([&] { closePort(port); });
}

void VZVirtioSocketDevice::connectToPort(std::uint32_t port, ConnectionHandler completionHandler) {
  // The job works on copies, because the device may be destroyed before the job runs.
  auto engine = engine_;
  auto path = socketPath_;
  engine_->submit([engine, path, port, completionHandler] {
    // Just one of the two is set when the handler is called.
    std::shared_ptr<VZVirtioSocketConnection> connection;
    std::exception_ptr error;
    if (engine->state() != VZVirtualMachineState::running) {
      error = std::make_exception_ptr(
          VZError(VZError::Code::invalidVirtualMachineState,
                  "cannot connect to port " + std::to_string(port) + ": the virtual machine is not running"));
    } else {
      try {
        connection = std::make_shared<VZVirtioSocketConnection>(
            vsock::connectToGuest(path, port, engine->settings().connectTimeout), 0, port);
      } catch (const std::system_error& failure) {
        error = std::make_exception_ptr(VZError(
            VZError::Code::internalError,
            "connection to guest port " + std::to_string(port) + " failed: " + failure.code().message()));
      }
    }
    engine->queue().async([completionHandler, connection, error] { completionHandler(connection, error); });
  });
}

void VZVirtioSocketDevice::setSocketListener(std::shared_ptr<VZVirtioSocketListener> listener,
                                             std::uint32_t port) {
  auto path = vsock::hostPortPath(socketPath_, port);
  auto entry = std::make_shared<PortListener>(engine_->queue(), path, std::move(listener));
  std::error_code error;
  // A file left at the path would make bind() fail with "address in use".
  std::filesystem::remove(path, error);
  entry->acceptor.open(asio::local::stream_protocol(), error);
  // Each step runs only if those before it succeeded, so the error reported is that of the first
  // failure.
  if (!error) entry->acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), error);
  if (!error) entry->acceptor.listen(asio::socket_base::max_listen_connections, error);
  // The guest's root connects to it; the directory is the sandbox's own.
  const auto& guest = engine_->settings().guestIds;
  if (!error && ::chown(path.c_str(), guest.uidBase, guest.gidBase) != 0)
    error = std::error_code(errno, std::generic_category());
  if (error)
    throw VZError(VZError::Code::internalError,
                  "cannot listen on port " + std::to_string(port) + ": " + error.message());
  std::shared_ptr<PortListener> replaced;
  {
    std::lock_guard lock(listeners_->mutex);
    auto& slot = listeners_->ports[port];
    replaced = std::exchange(slot, entry);
  }
  engine_->queue().sync([&] {
    if (replaced) {
      std::error_code ignored;
      // Only the acceptor is closed here. closePort() would also delete the path, which by now is
      // the new listener's socket file.
      replaced->acceptor.close(ignored);
    }
    // The device must be owned by a shared_ptr, or the weak reference is empty and every
    // connection is refused.
    acceptNext(entry, port, weak_from_this());
  });
}

void VZVirtioSocketDevice::removeSocketListenerForPort(std::uint32_t port) {
  std::shared_ptr<PortListener> removed;
  {
    std::lock_guard lock(listeners_->mutex);
    auto found = listeners_->ports.find(port);
    if (found == listeners_->ports.end()) return;
    removed = std::move(found->second);
    listeners_->ports.erase(found);
  }
  engine_->queue().sync([&] { closePort(removed); });
}

}  // namespace sandbox
