/*
 * Drives one stream socket and can turn its incoming connections into a blocking sequence. The
 * state and the handle are checked under mutex_; connect() and listen() keep the lock through
 * their system calls, while accept(), read() and write() drop it first, so that one of them
 * blocking does not lock out close(). For acceptStream(), an AcceptSource waits for readability on
 * the socket's queue, accepts through the socket and puts each connection into a Channel, which
 * next() empties on the consumer's thread. close() cancels that source before it gives up the
 * handle.
 */
#include "VantrelOS/Socket/Socket.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "CShim/socket_helpers/socket_helpers.h"
#include "VantrelOS/SerialQueueStrand.h"

namespace VantrelOS {

// --- AcceptStream -----------------------------------------------------------

void AcceptStream::Channel::yield(std::shared_ptr<Socket> socket) {
  std::lock_guard guard(mutex);
  // A connection that comes after the end is dropped here, releasing this reference to it.
  if (finished) return;
  buffer.push_back(std::move(socket));
  changed.notify_all();
}

void AcceptStream::Channel::finish(std::exception_ptr endError) {
  std::lock_guard guard(mutex);
  // The first end wins: a later finish() cannot replace the error or turn a normal end into a
  // failure.
  if (finished) return;
  finished = true;
  error = endError;
  changed.notify_all();
}

std::shared_ptr<Socket> AcceptStream::next() {
  std::unique_lock guard(channel_->mutex);
  channel_->changed.wait(guard, [&] { return !channel_->buffer.empty() || channel_->finished; });
  // The buffer is looked at before the end, so connections accepted before a close or an error are
  // still handed out. With two buffered and an error set, the first two calls return sockets and
  // the third throws.
  if (!channel_->buffer.empty()) {
    auto socket = std::move(channel_->buffer.front());
    channel_->buffer.pop_front();
    return socket;
  }
  // The error is kept, so each further call throws it again.
  if (channel_->error) std::rethrow_exception(channel_->error);
  return nullptr;
}

// --- AcceptSource -----------------------------------------------------------

// A readability watch on the listening descriptor, run on the socket's queue.
// Everything but construction happens on that queue. The event loop makes a
// watched descriptor non-blocking, and accepting must not block the queue;
// the descriptor is the caller's, though, so between these moments it keeps
// the mode it had.
class Socket::AcceptSource : public std::enable_shared_from_this<AcceptSource> {
 public:
  AcceptSource(Socket& owner, int fd, bool closeOnDeinit)
      : owner_(owner),
        descriptor_(owner.queue_.strand().executor, fd),
        fd_(fd),
        foundFlags_(::fcntl(fd, F_GETFL)),
        closeOnDeinit_(closeOnDeinit),
        channel_(std::make_shared<AcceptStream::Channel>()) {}

  ~AcceptSource() {
    // The descriptor belongs to the socket, not to the watch.
    if (descriptor_.is_open()) descriptor_.release();
  }

  std::shared_ptr<AcceptStream::Channel> channel() const { return channel_; }

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object. The posted work holds a reference, so the source outlives the wait to run.
  void activate() {
    owner_.queue_.async([self = shared_from_this()] { self->arm(); });
  }

  // Stops the watch and ends the sequence normally; idempotent. After it
  // returns no handler touches the socket again.
  void cancel() {
    // sync() waits for a handler under way to finish, or runs this directly when already on the
    // queue. The caller must not hold the socket's mutex_, which that handler may need in order to
    // go on.
    owner_.queue_.sync([this] {
      if (cancelled_) return;
      cancelled_ = true;
      std::error_code ignored;
      // The pending wait still completes, with an error; onReadable() then sees cancelled_ and
      // returns.
      descriptor_.cancel(ignored);
      descriptor_.release();
      channel_->finish();
    });
  }

 private:
  // Sets up a single wait, so it has to be called again after each wake-up. The handler's
  // reference keeps the source alive until the wait completes.
  void arm() {
    if (cancelled_) return;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](std::error_code error) { self->onReadable(error); });
    restoreMode();
  }

  void restoreMode() {
    // Negative flags mean they could not be read at the start; the mode is then left alone rather
    // than overwritten with -1.
    if (foundFlags_ >= 0) ::fcntl(fd_, F_SETFL, foundFlags_);
  }

  void onReadable(std::error_code error) {
    // Tested before anything else, because owner_ may already be destroyed when a cancelled wait
    // reports back.
    if (cancelled_) return;
    if (error) {
      // The descriptor can no longer be watched: nothing more will arrive.
      cancelLocally(nullptr);
      return;
    }
    try {
      if (foundFlags_ >= 0) ::fcntl(fd_, F_SETFL, foundFlags_ | O_NONBLOCK);
      auto accepted = owner_.accept(closeOnDeinit_);
      restoreMode();
      channel_->yield(std::move(accepted));
    } catch (const SocketError& failure) {
      // On closed the socket has given up its descriptor, whose number may by now belong to
      // another file, so its flags are not touched.
      if (failure.kind() != SocketError::Kind::closed) restoreMode();
      // Accepting without blocking: a peer that gave up before we got to it
      // reads as EAGAIN; wait for the next one.
      const bool nothingPending = failure.kind() == SocketError::Kind::withErrno &&
                                  (failure.errnoValue() == EAGAIN || failure.errnoValue() == EWOULDBLOCK);
      if (nothingPending) {
        arm();
        return;
      }
      // A closed socket is a normal end, so next() gives nullptr; any other failure is passed on
      // for next() to throw.
      cancelLocally(failure.kind() == SocketError::Kind::closed ? nullptr : std::current_exception());
      return;
    } catch (...) {
      restoreMode();
      cancelLocally(std::current_exception());
      return;
    }
    // One connection is taken per wake-up; further ones are left to the next wait.
    arm();
  }

  // The end of the watch as seen from its own handler, already on the queue. Setting cancelled_
  // makes a later cancel() do nothing, so the descriptor is not released twice.
  void cancelLocally(std::exception_ptr endError) {
    cancelled_ = true;
    channel_->finish(endError);
    descriptor_.release();
  }

  Socket& owner_;
  asio::posix::stream_descriptor descriptor_;
  const int fd_;
  const int foundFlags_;  // the descriptor's status flags when the watch began
  bool closeOnDeinit_;
  std::shared_ptr<AcceptStream::Channel> channel_;
  bool cancelled_ = false;
};

// --- Socket -----------------------------------------------------------------

Socket::Socket(std::shared_ptr<const SocketType> type, bool closeOnDeinit)
    : Socket(
          [&] {
            const int fd = ::socket(type->domain(), type->type() | SOCK_CLOEXEC, 0);
            if (fd < 0) throw SocketError::withErrno("failed to create socket: " + std::to_string(fd), errno);
            return fd;
          }(),
          type, SocketState::created, closeOnDeinit) {}

// Public so that std::make_shared can reach it, while the private tag type keeps it for the
// class's own use.
Socket::Socket(PrivateTag, int fd, std::shared_ptr<const SocketType> type, SocketState state,
               bool closeOnDeinit)
    : Socket(fd, std::move(type), state, closeOnDeinit) {}

Socket::Socket(int fd, std::shared_ptr<const SocketType> type, bool closeOnDeinit)
    : Socket(fd, std::move(type), SocketState::created, closeOnDeinit) {}

Socket::Socket(int fd, std::shared_ptr<const SocketType> type, SocketState state, bool closeOnDeinit)
    : socketState_(state),
      handle_(FileHandle(fd, false)),
      type_(std::move(type)),
      closeOnDeinit_(closeOnDeinit) {}

// The watch is cancelled even when the descriptor is to stay open, and before the members it uses
// are destroyed. The lock is let go first, as cancel() may wait for a handler that needs it.
// Errors from close() are swallowed, since a destructor must not throw.
Socket::~Socket() {
  std::shared_ptr<AcceptSource> source;
  {
    std::lock_guard guard(mutex_);
    source = acceptSource_;
  }
  // The watch refers to this object, so it ends with it in every case.
  if (source) source->cancel();
  if (closeOnDeinit_) {
    try {
      close();
    } catch (...) {
    }
  }
}

int Socket::fileDescriptor() const {
  std::lock_guard guard(mutex_);
  return handle_ ? handle_->fileDescriptor() : -1;
}

Socket::SocketState Socket::socketState() const {
  std::lock_guard guard(mutex_);
  return socketState_;
}

std::shared_ptr<const SocketType> Socket::type() const {
  std::lock_guard guard(mutex_);
  return type_;
}

FileHandle Socket::checkedHandle(std::optional<SocketState> required, const char* operation) const {
  // The state is checked before the handle, and close() leaves the state as it was. So read() on a
  // closed socket that was connected reports closed(), while on one closed in state created it
  // reports an invalid operation.
  if (required && socketState_ != *required) throw SocketError::invalidOperationOnSocket(operation);
  if (!handle_) throw SocketError::closed();
  return *handle_;
}

// Holds the lock for the whole attempt, so other methods that need it wait until the attempt ends.
// A failure leaves the state at created.
void Socket::connect() {
  std::lock_guard guard(mutex_);
  const int fd = checkedHandle(SocketState::created, "connect").fileDescriptor();
  int result = 0;
  type_->withSockAddr([&](const sockaddr* address, socklen_t length) {
    do {
      result = ::connect(fd, address, length);
    } while (result < 0 && errno == EINTR);
  });
  if (result < 0) throw SocketError::fromErrno("could not connect to socket " + type_->description());
  socketState_ = SocketState::connected;
}

// The type's hooks run at fixed points: beforeBind() on the fresh descriptor, beforeListen()
// between bind and listen. The state changes only after the last step, so a failure on the way
// leaves it at created.
void Socket::listen() {
  std::lock_guard guard(mutex_);
  const int fd = checkedHandle(SocketState::created, "listen").fileDescriptor();
  type_->beforeBind(fd);
  int result = 0;
  type_->withSockAddr(
      [&](const sockaddr* address, socklen_t length) { result = ::bind(fd, address, length); });
  if (result < 0) throw SocketError::fromErrno("could not bind to " + type_->description());
  type_->beforeListen(fd);
  if (::listen(fd, 128) < 0) throw SocketError::fromErrno("listen failed on " + type_->description());
  socketState_ = SocketState::listening;
}

void Socket::close() {
  std::shared_ptr<AcceptSource> source;
  {
    std::lock_guard guard(mutex_);
    if (!handle_) return;
    source = acceptSource_;
  }
  // Cancelled outside the lock: the watch's handler takes the lock to accept.
  if (source) source->cancel();
  std::lock_guard guard(mutex_);
  // Checked again because another thread may have closed the socket while the lock was free for
  // cancel().
  if (!handle_) return;
  handle_->close();
  handle_.reset();
  acceptSource_.reset();
}

// Only the descriptor and the type are taken under the lock, so a blocking accept leaves the other
// methods usable. The new socket gets the type returned for the peer and starts out connected.
std::shared_ptr<Socket> Socket::accept(bool closeOnDeinit) {
  std::shared_ptr<const SocketType> type;
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = checkedHandle(SocketState::listening, "accept").fileDescriptor();
    type = type_;
  }
  auto [accepted, peer] = type->accept(fd);
  return std::make_shared<Socket>(PrivateTag{}, accepted, std::move(peer), SocketState::connected,
                                  closeOnDeinit);
}

AcceptStream Socket::acceptStream(bool closeOnDeinit) {
  std::shared_ptr<AcceptSource> source;
  {
    std::lock_guard guard(mutex_);
    const int fd = checkedHandle(SocketState::listening, "accept").fileDescriptor();
    // Checked and stored under one lock, so two callers cannot both start a watch. The source
    // stays set after its sequence ends; until close() a second call throws.
    if (acceptSource_) throw SocketError::acceptStreamExists();
    source = std::make_shared<AcceptSource>(*this, fd, closeOnDeinit);
    acceptSource_ = source;
  }
  // Started after the lock is released, as the first wake-up calls accept(), which takes it.
  source->activate();
  return AcceptStream(source->channel());
}

std::size_t Socket::read(std::span<std::uint8_t> buffer) {
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = checkedHandle(SocketState::connected, "read").fileDescriptor();
  }
  ssize_t count;
  do {
    count = ::read(fd, buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR);
  // A count of 0 is the end of the stream and is reported as an error, so a normal return is at
  // least 1.
  if (count == 0) throw SocketError::closed();
  if (count < 0) throw SocketError::fromErrno("error reading from connection");
  return static_cast<std::size_t>(count);
}

std::size_t Socket::write(std::span<const std::uint8_t> data) {
  // Copies the handle under the lock and writes without it, so a write that blocks does not hold
  // up the other methods.
  FileHandle handle = [&] {
    std::lock_guard guard(mutex_);
    return checkedHandle(SocketState::connected, "write");
  }();
  // Comes after the check above, so an empty write on a closed or unconnected socket still throws.
  if (data.empty()) return 0;
  handle.write(data);
  return data.size();
}

// Takes one descriptor sent as SCM_RIGHTS ancillary data along with a byte of ordinary data, which
// is discarded. The result is a plain number that nothing here closes, so the caller owns it.
int Socket::receiveFileDescriptor() {
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = checkedHandle(SocketState::connected, "receiveFileDescriptor").fileDescriptor();
  }
  unsigned char byte = 0;
  iovec data{&byte, 1};
  // Room for the header and one int, aligned because it is read through a cmsghdr pointer.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = VT_CMSG_SPACE(sizeof(int));
  // Received descriptors are close-on-exec, so no child inherits them by accident.
  if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) < 0) throw SocketError::fromErrno("recvmsg failed");
  cmsghdr* header = VT_CMSG_FIRSTHDR(&message);
  // A message without ancillary data, or the end of the stream, leaves no header and ends in
  // invalidFileDescriptor().
  if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    int received;
    // Copied bytewise because the payload is not guaranteed to be aligned for an int.
    std::memcpy(&received, VT_CMSG_DATA(header), sizeof received);
    if (received >= 0) return received;
  }
  throw SocketError::invalidFileDescriptor();
}

void Socket::shutdown(ShutdownOption how) {
  int fd;
  {
    std::lock_guard guard(mutex_);
    // With no required state only the closed check applies, so the operation name goes unused and
    // is left empty.
    fd = checkedHandle(std::nullopt, "").fileDescriptor();
  }
  if (::shutdown(fd, static_cast<int>(how)) < 0) throw SocketError::fromErrno("shutdown failed");
}

void Socket::setSockOpt(int sockOpt, const void* ptr, socklen_t stride) {
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = checkedHandle(std::nullopt, "").fileDescriptor();
  }
  // The option is set at SOL_SOCKET level; ptr must point to a value of stride bytes in the form
  // that option expects.
  if (::setsockopt(fd, SOL_SOCKET, sockOpt, ptr, stride) < 0)
    throw SocketError::fromErrno("failed to set sockopt");
}

void Socket::setTimeout(TimeoutOption option, int seconds) {
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = checkedHandle(std::nullopt, "").fileDescriptor();
  }
  // Whole seconds only: 5 becomes {5, 0}. Zero turns the timeout off, so calls may block without
  // limit.
  const timeval value{seconds, 0};
  const int name = option == TimeoutOption::receive ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) < 0)
    throw SocketError::fromErrno("failed to set read timeout");
}

}  // namespace VantrelOS
