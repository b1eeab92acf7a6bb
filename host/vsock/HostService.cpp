/*
 * Carries a guest's requests to the host over one inherited socket. The public operations fill in
 * a fixed header and go through one exchange, which packs header, payload and an optional
 * descriptor into a single message and turns the single reply into a value, a descriptor or an
 * exception. The mutex is held from sending until the reply is unpacked, so replies need no
 * identifier: the next message received answers the request just sent.
 */
#include "vsock/HostService.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace vsock {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::unique_ptr<HostServiceClient> HostServiceClient::fromEnvironment() {
  const char* text = std::getenv(hostServiceVariable);
  if (!text) return nullptr;
  char* end = nullptr;
  const long descriptor = std::strtol(text, &end, 10);
  ::unsetenv(hostServiceVariable);
  // The fcntl call does two jobs: it keeps programs started later from inheriting the socket, and
  // it fails when the number names no open descriptor. The variable is gone by now even if its
  // value is rejected.
  if (*end != '\0' || descriptor < 0 || ::fcntl(int(descriptor), F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  return std::make_unique<HostServiceClient>(VantrelOS::UniqueDescriptor(int(descriptor)));
}

VantrelOS::UniqueDescriptor HostServiceClient::mountDisk(dev_t device, const std::string& type,
                                                         unsigned long flags, const std::string& data) {
  HostRequestHeader header;
  header.operation = std::uint32_t(HostOperation::mountDisk);
  header.mountFlags = std::uint32_t(flags);
  header.device = device;
  VantrelOS::UniqueDescriptor mount;
  // The NUL is added as a one-character string because appending the literal "\0" would add
  // nothing. Type "ext4" with data "discard" gives 4 + 1 + 7 = 12 bytes.
  call(header, type + std::string(1, '\0') + data, -1, &mount);
  if (!mount.valid()) fail(EPROTO, "the host sent no mount");
  return mount;
}

std::uint64_t HostServiceClient::controlFilesystem(HostOperation operation, int fileOnFilesystem) {
  HostRequestHeader header;
  header.operation = std::uint32_t(operation);
  // With no place given for a received descriptor, one that came with the reply is dropped inside
  // call().
  return call(header, {}, fileOnFilesystem, nullptr);
}

std::uint64_t HostServiceClient::call(const HostRequestHeader& header, const std::string& payload,
                                      int descriptor, VantrelOS::UniqueDescriptor* received) {
  std::lock_guard lock(mutex_);
  std::vector<char> request(sizeof header + payload.size());
  // The limit includes the 16-byte header, leaving 4080 bytes of payload. Checking before sending
  // keeps requests and replies in step.
  if (request.size() > hostServiceMessageLimit) fail(E2BIG, "the request to the host is too long");
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, payload.data(), payload.size());

  iovec part{request.data(), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(entry), &descriptor, sizeof(int));
  }
  ssize_t sent;
  // A SOCK_SEQPACKET message goes out whole or not at all, so only an interrupted call is
  // repeated, with no loop for a remainder.
  do sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) fail(errno, "cannot reach the host");

  char reply[hostServiceMessageLimit];
  iovec replyPart{reply, sizeof reply};
  alignas(cmsghdr) char replyControl[CMSG_SPACE(sizeof(int))] = {};
  msghdr answer{};
  answer.msg_iov = &replyPart;
  answer.msg_iovlen = 1;
  answer.msg_control = replyControl;
  answer.msg_controllen = sizeof replyControl;
  ssize_t got;
  do got = ::recvmsg(socket_.get(), &answer, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got < 0) fail(errno, "no answer from the host");
  // Owns the descriptor before the checks below, which may throw.
  VantrelOS::UniqueDescriptor attached;
  for (auto* entry = CMSG_FIRSTHDR(&answer); entry; entry = CMSG_NXTHDR(&answer, entry)) {
    if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_RIGHTS &&
        entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(entry), sizeof fd);
      attached.reset(fd);
    }
  }
  HostReplyHeader replyHeader;
  // A host that closed its end gives 0 bytes and ends here too.
  if (std::size_t(got) < sizeof replyHeader) fail(EPROTO, "a short answer from the host");
  std::memcpy(&replyHeader, reply, sizeof replyHeader);
  if (replyHeader.error != 0)
    fail(replyHeader.error, std::string(reply + sizeof replyHeader, std::size_t(got) - sizeof replyHeader));
  if (received) *received = std::move(attached);
  return replyHeader.value;
}

}  // namespace vsock
