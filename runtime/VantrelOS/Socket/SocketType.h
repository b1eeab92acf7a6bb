// An address family for Socket: what socket(2) needs, the hooks around bind
// and listen, accepting a peer, and the raw address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace VantrelOS {

class SocketType {
 public:
  virtual ~SocketType() = default;

  virtual std::int32_t domain() const = 0;
  virtual std::int32_t type() const = 0;
  virtual void beforeBind(int /*fd*/) const {}
  virtual void beforeListen(int /*fd*/) const {}
  // Accepts one connection: the new descriptor and the peer's address.
  virtual std::pair<int, std::shared_ptr<const SocketType>> accept(int fd) const = 0;
  virtual void withSockAddr(const std::function<void(const sockaddr*, socklen_t)>& body) const = 0;
  // The address as shown in error messages.
  virtual std::string description() const = 0;

 protected:
  // accept4(2) of one connection into `peer` (of `length` bytes), retried when
  // interrupted; throws SocketError "accept failed (<reason>)".
  static int acceptInto(int fd, sockaddr* peer, socklen_t length);
};

}  // namespace VantrelOS
