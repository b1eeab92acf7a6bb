/*
 * Carries a vsock port and context id both as plain numbers and as the sockaddr_vm that socket
 * calls take, and turns an accepted peer's address back into a VsockType. It also asks the kernel
 * for the local context id, choosing between the given descriptor and /dev/vsock as the target of
 * the request.
 */
#include "VantrelOS/Socket/VsockType.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "VantrelOS/Socket/SocketError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

VsockType::VsockType(std::uint32_t port, std::uint32_t cid) : port_(port), cid_(cid) {
  address_.svm_family = AF_VSOCK;
  address_.svm_port = port;
  address_.svm_cid = cid;
}

std::string VsockType::description() const {
  // Context id first, although the constructor takes the port first: port 1024 on context id 2
  // reads "2:1024".
  return std::to_string(cid_) + ":" + std::to_string(port_);
}

std::pair<int, std::shared_ptr<const SocketType>> VsockType::accept(int fd) const {
  sockaddr_vm peer{};
  const int accepted = acceptInto(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  return {accepted, std::make_shared<const VsockType>(peer.svm_port, peer.svm_cid)};
}

void VsockType::withSockAddr(const std::function<void(const sockaddr*, socklen_t)>& body) const {
  const sockaddr_vm copy = address_;
  body(reinterpret_cast<const sockaddr*>(&copy), sizeof copy);
}

namespace {

bool isVsockSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  // A failed query, as on a descriptor that is no socket, counts as not vsock, and getLocalCID
  // then sends its request to that descriptor directly.
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_VSOCK;
}

}  // namespace

std::uint32_t VsockType::getLocalCID(int socketFD) {
  // Owns /dev/vsock if it gets opened, closing it on return and on throw; socketFD is not owned
  // and stays open.
  UniqueDescriptor device;
  if (isVsockSocket(socketFD)) device.reset(::open("/dev/vsock", O_RDONLY | O_CLOEXEC));
  // Falls back to socketFD when /dev/vsock could not be opened, so the error then reported is that
  // of the ioctl and not of the open.
  const int target = device.valid() ? device.get() : socketFD;
  std::uint32_t cid = 0;
  const int result = ::ioctl(target, IOCTL_VM_SOCKETS_GET_LOCAL_CID, &cid);
  // Saved at once, before a later call can change errno.
  const int error = errno;
  if (result != 0) throw SocketError::fromErrno("failed to get local cid", error);
  return cid;
}

}  // namespace VantrelOS
