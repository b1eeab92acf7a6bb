/*
 * Answers a guest's requests from one worker thread: mounting a disk, and freezing, thawing or
 * trimming a filesystem. Each message is read into a Request that owns the descriptor sent with
 * it, then handled and answered with a Reply before the next one is read. Both handlers look the
 * device up in the disk list before they act, and that list is what confines the guest. An eventfd
 * stops the loop, which also ends when the socket closes or fails.
 */
#include "sandbox/GuestHostService.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "sandbox/DiskMount.h"
#include "vsock/HostService.h"

namespace sandbox {

namespace {

using vsock::HostOperation;

struct Request {
  vsock::HostRequestHeader header;
  std::string payload;
  VantrelOS::UniqueDescriptor descriptor;
};

struct Reply {
  vsock::HostReplyHeader header;
  std::string reason;
  VantrelOS::UniqueDescriptor descriptor;
};

Reply refusal(int error, const std::string& reason) {
  Reply reply;
  reply.header.error = error;
  reply.reason = reason;
  return reply;
}

enum class Received { request, nothing, closed };

Received receive(int socket, Request& request) {
  char buffer[vsock::hostServiceMessageLimit];
  iovec part{buffer, sizeof buffer};
  // Holds up to four descriptors, aligned as the CMSG macros need; when more are sent, the kernel
  // reports MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  // The read does not block, so a wake-up without a message, like an interrupted call, sends serve
  // back to poll. Other errors end the service.
  if (got < 0) return errno == EINTR || errno == EAGAIN ? Received::nothing : Received::closed;
  if (got == 0) return Received::closed;
  for (auto* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
    // Every descriptor that came is closed; the first is the request's.
    const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    // On a 64-bit host two descriptors give (24 - 16) / 4 = 2 turns.
    for (std::size_t index = 0; index < count; ++index) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(entry) + index * sizeof(int), sizeof fd);
      if (!request.descriptor.valid())
        request.descriptor.reset(fd);
      else
        ::close(fd);
    }
  }
  // Checked after the loop, so that the descriptors of a message that was cut short are still
  // taken over and closed. Such a message gets operation 0 and an empty payload instead of
  // half-read fields.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || std::size_t(got) < sizeof request.header) {
    request.header.operation = 0;
    return Received::request;
  }
  std::memcpy(&request.header, buffer, sizeof request.header);
  request.payload.assign(buffer + sizeof request.header, std::size_t(got) - sizeof request.header);
  return Received::request;
}

void send(int socket, const Reply& reply) {
  std::string bytes(reinterpret_cast<const char*>(&reply.header), sizeof reply.header);
  bytes += reply.reason.substr(0, vsock::hostServiceMessageLimit - sizeof reply.header);
  iovec part{bytes.data(), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (reply.descriptor.valid()) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = reply.descriptor.get();
    std::memcpy(CMSG_DATA(entry), &fd, sizeof fd);
  }
  // Only an interrupted send is repeated. MSG_DONTWAIT keeps a guest that never reads from
  // blocking the worker, and with it the destructor's join; MSG_NOSIGNAL makes a closed peer an
  // error instead of a SIGPIPE.
  while (::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

const GuestHostService::Disk* diskOf(const std::vector<GuestHostService::Disk>& disks, dev_t device) {
  const auto found =
      std::find_if(disks.begin(), disks.end(), [&](const auto& disk) { return disk.device == device; });
  return found == disks.end() ? nullptr : &*found;
}

Reply mount(const Request& request, const std::vector<GuestHostService::Disk>& disks, int userNamespace) {
  const auto* disk = diskOf(disks, dev_t(request.header.device));
  if (!disk) return refusal(EPERM, "the device is not one of the guest's disks");
  // The payload is the type, a NUL and the options: "ext4", NUL, "noload" mounts ext4 with the
  // option noload. The NUL is required even when no options follow.
  const auto separator = request.payload.find('\0');
  if (separator == std::string::npos) return refusal(EINVAL, "a mount request without a filesystem type");
  try {
    Reply reply;
    reply.descriptor =
        mountDisk(disk->path, request.payload.substr(0, separator), disk->readOnly, request.header.mountFlags,
                  request.payload.substr(separator + 1), userNamespace);
    return reply;
  } catch (const std::system_error& error) {
    return refusal(error.code().value(), error.what());
  }
}

Reply control(const Request& request, const std::vector<GuestHostService::Disk>& disks) {
  struct stat status {};
  if (!request.descriptor.valid() || ::fstat(request.descriptor.get(), &status) != 0)
    return refusal(EBADF, "no file of the filesystem came with the request");
  // st_dev names the filesystem that holds the file, so a descriptor of any file on a mounted disk
  // will do. Without this check a guest could freeze the host's own filesystem through a share.
  if (!diskOf(disks, status.st_dev))
    return refusal(EPERM,
                   "the filesystem is not on one of the guest's disks (a share is the host's filesystem)");
  Reply reply;
  int result = 0;
  switch (HostOperation(request.header.operation)) {
    case HostOperation::freeze:
      result = ::ioctl(request.descriptor.get(), FIFREEZE, 0);
      break;
    case HostOperation::thaw:
      result = ::ioctl(request.descriptor.get(), FITHAW, 0);
      break;
    default: {
      // Only trim gets here, since serve passes on just three operations. The range spans the
      // whole filesystem, and FITRIM writes the number of bytes trimmed back into len, which the
      // reply carries.
      fstrim_range range{0, UINT64_MAX, 0};
      result = ::ioctl(request.descriptor.get(), FITRIM, &range);
      reply.header.value = range.len;
      break;
    }
  }
  if (result != 0) return refusal(errno, std::strerror(errno));
  return reply;
}

}  // namespace

GuestHostService::GuestHostService(VantrelOS::UniqueDescriptor socket, std::vector<Disk> disks,
                                   int userNamespace)
    : socket_(std::move(socket)),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      userNamespace_(::fcntl(userNamespace, F_DUPFD_CLOEXEC, 3)),
      disks_(std::move(disks)) {
  // The thread starts only after this check, when the members it uses are set, so a throw here
  // leaves no thread to join. The namespace descriptor is a duplicate, and the caller may close
  // its own.
  if (!stop_.valid() || !userNamespace_.valid())
    throw std::system_error(errno, std::generic_category(), "cannot start the guest's host service");
  worker_ = std::thread([this] { serve(); });
}

// The worker uses the other members, so it is joined before they are destroyed. The eventfd wakes
// it from poll; a request already under way is finished first.
GuestHostService::~GuestHostService() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
  worker_.join();
}

void GuestHostService::serve() {
  for (;;) {
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so that a guest that keeps sending cannot hold off the
    // destructor.
    if (watched[1].revents) return;
    if (watched[0].revents & (POLLERR | POLLNVAL)) return;
    // A hang-up goes through receive as well, so messages still queued are answered before the
    // empty read ends the loop.
    if (!(watched[0].revents & (POLLIN | POLLHUP))) continue;
    // Made anew each turn, so a descriptor that came with one request is closed before the next is
    // read.
    Request request;
    const auto received = receive(socket_.get(), request);
    if (received == Received::closed) return;
    if (received == Received::nothing) continue;
    switch (HostOperation(request.header.operation)) {
      case HostOperation::mountDisk:
        send(socket_.get(), mount(request, disks_, userNamespace_.get()));
        break;
      case HostOperation::freeze:
      case HostOperation::thaw:
      case HostOperation::trim:
        send(socket_.get(), control(request, disks_));
        break;
      default:
        send(socket_.get(), refusal(EINVAL, "not a request the host answers"));
        break;
    }
  }
}

}  // namespace sandbox
