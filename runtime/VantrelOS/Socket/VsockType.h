// A virtio socket address: a context id and a port.
#pragma once

#include <linux/vm_sockets.h>
#include <sys/socket.h>

#include <cstdint>

#include "VantrelOS/Socket/SocketType.h"

namespace VantrelOS {

class VsockType : public SocketType {
 public:
  static constexpr std::uint32_t anyCID = 0xFFFFFFFF;
  static constexpr std::uint32_t hypervisorCID = 0;
  static constexpr std::uint32_t localCID = 1;
  static constexpr std::uint32_t hostCID = 2;

  VsockType(std::uint32_t port, std::uint32_t cid);

  std::uint32_t port() const { return port_; }
  std::uint32_t cid() const { return cid_; }

  std::int32_t domain() const override { return AF_VSOCK; }
  std::int32_t type() const override { return SOCK_STREAM; }
  std::pair<int, std::shared_ptr<const SocketType>> accept(int fd) const override;
  void withSockAddr(const std::function<void(const sockaddr*, socklen_t)>& body) const override;
  // "<cid>:<port>"
  std::string description() const override;

  // The context id of this machine. On Linux only /dev/vsock answers the
  // request, so for a vsock socket the question is put to /dev/vsock.
  static std::uint32_t getLocalCID(int socketFD);

 private:
  std::uint32_t port_;
  std::uint32_t cid_;
  sockaddr_vm address_{};
};

}  // namespace VantrelOS
