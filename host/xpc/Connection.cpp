#include "xpc/Connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "xpc/Log.h"
#include "xpc/RuntimeDirectory.h"
#include "xpc/ServiceSocket.h"
#include "xpc/Wire.h"

namespace xpc {

namespace {

// Bytes a connection may have in flight. The default (about 200 KiB) cuts a
// large message into many small pieces, each a wake-up of both sides; the
// kernel caps the size at what the system allows.
constexpr int kSendBufferSize = 4 * 1024 * 1024;

// A frame larger than this arrives in many pieces, and each would wake the
// idle event loop while a waiting caller read them: the caller leaves such a
// frame to the event loop, which reads on while pieces keep coming.
constexpr std::size_t kCallerReadLimit = 256 * 1024;

void enlargeSendBuffer(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize);
}

}  // namespace

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class Role { namedClient, endpointClient, peer, namedListener, anonymousListener };

  ConnectionImpl(Role role, std::string name, dispatch_queue_t queue)
      : role_(role),
        name_(std::move(name)),
        strand_(asio::make_strand(eventLoop())),
        target_(queue ? std::move(queue) : dispatch_queue_create("xpc.connection." + name_)) {}

  ~ConnectionImpl() {
    if (!bound_.path().empty()) unlinkBoundSocket();
  }

  // Called once right after construction, before the connection is shared.
  void adoptSocket(VantrelOS::UniqueDescriptor fd) { socket_.emplace(strand_, fd.release()); }
  void adoptEndpointSide(VantrelOS::UniqueDescriptor fd) {
    endpointSide_ = std::make_shared<const VantrelOS::UniqueDescriptor>(std::move(fd));
  }
  void markInvalid() { state_ = State::broken; }
  void readPeerCredentials() {
    if (!socket_) return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      peer_.pid = credentials.pid;
      peer_.euid = credentials.uid;  // the peer's effective uid when it connected
      peer_.egid = credentials.gid;
      peerPid_ = credentials.pid;
      peerEuid_ = credentials.uid;
    }
  }
  void setObject(const xpc_object_t& object) { object_ = object; }

  const std::string& name() const { return name_; }
  const Object::SharedFd& endpointSide() const { return endpointSide_; }
  pid_t peerPid() const { return peerPid_; }
  uid_t peerEuid() const { return peerEuid_; }

  void setEventHandler(xpc_handler_t handler) {
    auto shared = handler ? std::make_shared<const xpc_handler_t>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    eventHandler_ = std::move(shared);
  }
  void setTargetQueue(dispatch_queue_t queue) {
    if (!queue) return;
    std::lock_guard lock(mutex_);
    target_ = std::move(queue);
  }

  void activate() {
    asio::post(strand_, [self = shared_from_this()] { self->activateOnStrand(); });
  }

  void cancel() {
    {
      // From now on sends go through the strand, behind the cancellation, so
      // a send after cancel fails instead of going out on the fast path.
      std::lock_guard lock(io_);
      cancelRequested_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->cancelOnStrand(); });
  }

  void send(const xpc_object_t& message, dispatch_queue_t replyQueue, xpc_handler_t replyHandler) {
    const bool request = static_cast<bool>(replyHandler);
    submit(encode(message, request), PendingReply{std::move(replyQueue), std::move(replyHandler), nullptr});
  }

  // The reply (or error object) to `message`; null once `deadline` passed.
  // While no other thread reads the connection, the calling thread reads it
  // itself, so the reply needs no hand-over between threads; a large frame it
  // leaves to the strand.
  xpc_object_t sendSync(const xpc_object_t& message,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto wait = std::make_shared<SyncWait>();
    submit(encode(message, true), PendingReply{nullptr, nullptr, wait});
    std::unique_lock lock(sync_);
    bool strandReads = false;
    for (;;) {
      if (wait->done) return std::move(wait->reply);
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      unsigned idle = Reader::none;
      if (!strandReads && readFd_ >= 0 && readerRole_.compare_exchange_strong(idle, Reader::caller)) {
        const int fd = readFd_;
        const std::uint64_t generation = readGeneration_;
        lock.unlock();
        strandReads = readAsCaller(fd, generation, *wait, deadline);
        lock.lock();
        continue;
      }
      // Another thread reads: it hands over the reply, or the reading when it stops.
      if (deadline)
        syncChanged_.wait_until(lock, *deadline);
      else
        syncChanged_.wait(lock);
    }
    // The time-out wins: the reply, should it come, finds nobody waiting.
    wait->done = true;
    lock.unlock();
    std::lock_guard io(io_);
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.wait == wait; });
    return nullptr;
  }

 private:
  enum class State { idle, connected, broken, cancelled };

  // A caller of sendSync; guarded by sync_.
  struct SyncWait {
    bool done = false;
    xpc_object_t reply;
  };

  // Who answers a request's reply: a handler on a queue, or a waiting caller.
  struct PendingReply {
    dispatch_queue_t queue;
    xpc_handler_t handler;
    std::shared_ptr<SyncWait> wait;
    bool expected() const { return handler || wait; }
  };

  // Who reads the socket: the strand, a caller waiting for its reply, or nobody
  // (then the strand waits for it to become readable). When the strand's
  // wait ends while a caller reads, the strand steps back without waiting
  // again (a new wait would end at once while the caller's bytes are
  // unread) and the caller hands the reading back when it is done. An
  // atomic, so that the strand's wake-up never holds up the caller on a lock.
  enum Reader : unsigned { none = 0, strand = 1, caller = 2, strandSteppedBack = 4 };

  // Encoded now, so that later changes to the dictionary do not travel.
  std::optional<OutgoingFrame> encode(const xpc_object_t& message, bool request) {
    FrameKind kind = request ? FrameKind::request : FrameKind::message;
    std::uint64_t replyTo = 0;
    if (!request && message && message->replyContext) {
      kind = FrameKind::reply;
      replyTo = message->replyContext->requestId;
    }
    try {
      return encodeFrame(kind, replyTo, message);
    } catch (const std::exception& error) {
      log().error("xpc: cannot send a message on connection \"{}\": {}", name_, error.what());
      return std::nullopt;
    }
  }

  void submit(std::optional<OutgoingFrame> frame, PendingReply pending) {
    {
      // While connected and nothing waits on the strand, the frame goes out
      // from this thread at once.
      std::lock_guard lock(io_);
      if (frame && writeFd_ >= 0 && queuedOnStrand_ == 0 && !cancelRequested_) {
        enqueueLocked(std::move(*frame), std::move(pending));
        return;
      }
      ++queuedOnStrand_;
    }
    asio::post(strand_,
               [self = shared_from_this(), frame = std::move(frame), pending = std::move(pending)]() mutable {
                 self->sendOnStrand(std::move(frame), std::move(pending));
               });
  }

  // Handlers run at once only on the event loop's thread; a caller reading
  // its own reply must not run other code while its caller waits.
  template <typename Work>
  static void dispatch(const dispatch_queue_t& queue, Work&& work) {
    if (onEventLoopThread())
      queue->runOrAsync(std::forward<Work>(work));
    else
      queue->async(std::forward<Work>(work));
  }

  // ---- delivery to user code, always on a queue, never on the strand itself

  void deliverEvent(const xpc_object_t& event) {
    if (event == XPC_ERROR_CONNECTION_INVALID()) {
      if (invalidDelivered_) return;
      invalidDelivered_ = true;
    }
    std::shared_ptr<const xpc_handler_t> handler;
    dispatch_queue_t queue;
    {
      std::lock_guard lock(mutex_);
      handler = eventHandler_;
      queue = target_;
    }
    if (handler) dispatch(queue, [handler = std::move(handler), event] { (*handler)(event); });
  }

  void deliverReply(PendingReply pending, xpc_object_t reply) {
    if (pending.wait) {
      {
        std::lock_guard lock(sync_);
        if (pending.wait->done) return;  // its caller gave up
        pending.wait->done = true;
        pending.wait->reply = std::move(reply);
      }
      syncChanged_.notify_all();
      return;
    }
    dispatch_queue_t queue = pending.queue;
    if (!queue) {
      std::lock_guard lock(mutex_);
      queue = target_;
    }
    dispatch(queue, [handler = std::move(pending.handler), reply = std::move(reply)] { handler(reply); });
  }

  void failPending(const xpc_object_t& error) {
    std::map<std::uint64_t, PendingReply> pending;
    {
      std::lock_guard lock(io_);
      pending.swap(pending_);
    }
    for (auto& [id, reply] : pending) deliverReply(std::move(reply), error);
  }

  // ---- on the strand

  void activateOnStrand() {
    if (activated_ || state_ == State::cancelled) return;
    activated_ = true;
    switch (role_) {
      case Role::namedClient:
        // Connects on the first send; sends made before activation wait here.
        if (hasWrites()) {
          if (connectToService()) {
            publishSocket();
          } else {
            clearWrites();
            failPending(XPC_ERROR_CONNECTION_INVALID());
            deliverEvent(XPC_ERROR_CONNECTION_INVALID());
            invalidDelivered_ = false;
          }
        }
        break;
      case Role::endpointClient:
      case Role::peer:
        if (state_ == State::broken) {
          failPending(XPC_ERROR_CONNECTION_INVALID());
          deliverEvent(XPC_ERROR_CONNECTION_INVALID());
          return;
        }
        state_ = State::connected;
        startReading();
        publishSocket();
        break;
      case Role::namedListener:
        if (!bindListener()) {
          state_ = State::broken;
          deliverEvent(XPC_ERROR_CONNECTION_INVALID());
          return;
        }
        waitForClients();
        break;
      case Role::anonymousListener:
        waitForClients();
        break;
    }
  }

  void cancelOnStrand() {
    if (state_ == State::cancelled) return;
    state_ = State::cancelled;
    closeSocket();
    if (!bound_.path().empty()) unlinkBoundSocket();
    endpointSide_.reset();
    clearWrites();
    failPending(XPC_ERROR_CONNECTION_INVALID());
    deliverEvent(XPC_ERROR_CONNECTION_INVALID());
  }

  void sendOnStrand(std::optional<OutgoingFrame> frame, PendingReply pending) {
    const bool unusable = state_ == State::cancelled ||
                          (state_ == State::broken && role_ != Role::namedClient) ||
                          role_ == Role::namedListener || role_ == Role::anonymousListener;
    auto leaveStrand = [this] {
      std::lock_guard lock(io_);
      --queuedOnStrand_;
    };
    if (!frame || unusable) {
      leaveStrand();
      if (pending.expected()) deliverReply(std::move(pending), XPC_ERROR_CONNECTION_INVALID());
      return;
    }
    if (role_ == Role::namedClient && activated_ && !socket_) {
      if (!connectToService()) {
        leaveStrand();
        if (pending.expected()) deliverReply(std::move(pending), XPC_ERROR_CONNECTION_INVALID());
        deliverEvent(XPC_ERROR_CONNECTION_INVALID());
        invalidDelivered_ = false;  // the service may appear later; report it again then
        return;
      }
      publishSocket();
    }
    std::lock_guard lock(io_);
    enqueueLocked(std::move(*frame), std::move(pending));
    --queuedOnStrand_;
  }

  bool hasWrites() {
    std::lock_guard lock(io_);
    return !writes_.empty();
  }

  void clearWrites() {
    std::lock_guard lock(io_);
    writes_.clear();
    sentOfFront_ = 0;
  }

  // Lets writes go straight to the connected socket, starting with any
  // queued, and callers waiting for a reply read it.
  void publishSocket() {
    if (!socket_) return;
    {
      std::lock_guard lock(sync_);
      readFd_ = socket_->native_handle();
      readGeneration_ = generation_;
    }
    syncChanged_.notify_all();
    std::lock_guard lock(io_);
    writeFd_ = socket_->native_handle();
    writeGeneration_ = generation_;
    if (!writes_.empty() && !writing_) {
      writing_ = true;
      writeLocked();
    }
  }

  void enqueueLocked(OutgoingFrame frame, PendingReply pending) {
    if (pending.expected()) {
      const std::uint64_t id = nextRequestId_++;
      frame.setRequestId(id);
      pending_.emplace(id, std::move(pending));
    }
    writes_.push_back(std::move(frame));
    if (!writing_ && writeFd_ >= 0) {
      writing_ = true;
      writeLocked();
    }
  }

  bool connectToService() {
    std::filesystem::path path;
    try {
      path = serviceSocketPath(name_, false);
    } catch (const std::exception& error) {
      // The caller hears "connection invalid" and says what it means to its user.
      log().debug("xpc: cannot reach service \"{}\": {}", name_, error.what());
      return false;
    }
    VantrelOS::UniqueDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    socket_.emplace(strand_, fd.release());
    socket_->non_blocking(true);
    enlargeSendBuffer(socket_->native_handle());
    readPeerCredentials();
    state_ = State::connected;
    ++generation_;
    startReading();
    return true;
  }

  bool bindListener() {
    try {
      if (auto handed = takeHandedSocket(name_)) {
        socket_.emplace(strand_, handed->release());
        socket_->non_blocking(true);
        state_ = State::connected;
        return true;
      }
      bound_ = listenOnService(name_);
    } catch (const std::exception& error) {
      log().error("xpc: cannot listen for service \"{}\": {}", name_, error.what());
      return false;
    }
    socket_.emplace(strand_, bound_.releaseDescriptor().release());
    state_ = State::connected;
    return true;
  }

  void unlinkBoundSocket() {
    bound_.unlinkIfOwned();
    bound_ = ListeningSocket();
  }

  void closeSocket() {
    {
      // Nobody writes to the descriptor once this is done, so it can be closed.
      std::lock_guard lock(io_);
      writeFd_ = -1;
      writing_ = false;
      sentOfFront_ = 0;
    }
    {
      // Nor reads it: a caller reading its reply is woken by the shutdown and
      // stops before the descriptor goes.
      std::unique_lock lock(sync_);
      readFd_ = -1;
      const auto callerReads = [&] { return (readerRole_.load() & Reader::caller) != 0; };
      if (callerReads() && socket_) ::shutdown(socket_->native_handle(), SHUT_RDWR);
      syncChanged_.wait(lock, [&] { return !callerReads(); });
    }
    ++generation_;
    socket_.reset();
    reading_ = false;
    reader_ = FrameReader{};
  }

  // The peer went away or misbehaved.
  void dropConnection() {
    closeSocket();
    clearWrites();
    const bool client = role_ == Role::namedClient || role_ == Role::endpointClient;
    const xpc_object_t& error = client ? XPC_ERROR_CONNECTION_INTERRUPTED() : XPC_ERROR_CONNECTION_INVALID();
    state_ = role_ == Role::namedClient ? State::idle : State::broken;
    failPending(error);
    deliverEvent(error);
  }

  // ---- listeners

  void waitForClients() {
    if (!socket_) return;
    socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(strand_, [self = shared_from_this(), generation = generation_](
                                                         const asio::error_code& error) {
                          if (error || generation != self->generation_) return;
                          self->acceptClients();
                        }));
  }

  void acceptClients() {
    for (;;) {
      VantrelOS::UniqueDescriptor client =
          role_ == Role::namedListener ? acceptOne() : receiveEndpointClient();
      if (!client.valid()) break;
      auto impl = std::make_shared<ConnectionImpl>(Role::peer, name_, nullptr);
      impl->adoptSocket(std::move(client));
      impl->socket_->non_blocking(true);
      enlargeSendBuffer(impl->socket_->native_handle());
      impl->readPeerCredentials();
      auto object = std::make_shared<Object>(Type::connection);
      object->value = impl;
      impl->setObject(object);
      deliverEvent(object);
    }
    if (state_ != State::cancelled) waitForClients();
  }

  VantrelOS::UniqueDescriptor acceptOne() {
    for (;;) {
      int fd = ::accept4(socket_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return VantrelOS::UniqueDescriptor(fd);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log().error("xpc: accept failed: {}", std::strerror(errno));
      return {};
    }
  }

  // Each packet on an anonymous listener's socket carries one new client socket.
  VantrelOS::UniqueDescriptor receiveEndpointClient() {
    for (;;) {
      char byte;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(socket_->native_handle(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      VantrelOS::UniqueDescriptor received;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          if (!received.valid())
            received.reset(fd);
          else
            ::close(fd);
        }
      }
      if (received.valid()) return received;
    }
  }

  // ---- reading

  void startReading() {
    if (reading_ || !socket_) return;
    reading_ = true;
    waitReadable();
  }

  void waitReadable() {
    socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(strand_, [self = shared_from_this(), generation = generation_](
                                                         const asio::error_code& error) {
                          if (error || generation != self->generation_) return;
                          self->onReadable();
                        }));
  }

  void onReadable() {
    for (unsigned state = readerRole_.load();;) {
      if (state == Reader::none) {
        if (readerRole_.compare_exchange_weak(state, Reader::strand)) break;
      } else if (readerRole_.compare_exchange_weak(state, state | Reader::strandSteppedBack)) {
        return;  // a caller reads these bytes
      }
    }
    const bool open = readAvailable();
    readerRole_.store(Reader::none);
    notifySyncWaiters();
    if (open) waitReadable();
  }

  // Callers waiting for a reply, or for the reading, check again.
  void notifySyncWaiters() {
    { std::lock_guard lock(sync_); }
    syncChanged_.notify_all();
  }

  // False when the connection was dropped.
  bool readAvailable() {
    const auto generation = generation_;
    for (int round = 0; round < 16; ++round) {
      const Received received = receive(socket_->native_handle());
      if (received.outcome == Received::Outcome::wouldBlock) break;
      if (received.outcome == Received::Outcome::failed) {
        if (!received.failure.empty()) log().error("{}", received.failure);
        dropConnection();
        return false;
      }
      std::string failure;
      if (!handleFrames(&failure)) {
        log().error("{}", failure);
        dropConnection();
        return false;
      }
      if (generation != generation_) return false;
      // A short read without descriptors took all there was: the next edge
      // comes with new data, so no second read just to hear EAGAIN.
      if (received.drained) break;
    }
    return true;
  }

  // One read from the socket into the frame reader.
  struct Received {
    enum class Outcome { data, wouldBlock, failed } outcome;
    bool drained = false;  // the read took all there was
    std::string failure;   // for the log; empty for a plain end of the connection
  };

  // At most `limit` bytes.
  Received receive(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    for (;;) {
      auto space = reader_.prepare();
      if (space.size() > limit) space = space.first(limit);
      iovec iov{space.data(), space.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFramesDescriptors)];
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {Received::Outcome::wouldBlock, false, {}};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received;
          std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
          reader_.addDescriptor(VantrelOS::UniqueDescriptor(received));
        }
      }
      if (n < 0) {
        log().debug("xpc: read on connection \"{}\" failed: {}", name_, std::strerror(errno));
        return {Received::Outcome::failed, false, {}};
      }
      if (n == 0) {
        if (reader_.bufferedBytes() == 0) return {Received::Outcome::failed, false, {}};
        return {Received::Outcome::failed, false,
                fmt::format("xpc: connection \"{}\" closed in the middle of a frame", name_)};
      }
      if (message.msg_flags & MSG_CTRUNC)
        return {Received::Outcome::failed, false,
                fmt::format("xpc: peer of connection \"{}\" (pid {}) sent too many descriptors; closing "
                            "the connection",
                            name_, peer_.pid)};
      reader_.commit(static_cast<std::size_t>(n));
      return {Received::Outcome::data,
              static_cast<std::size_t>(n) < space.size() && message.msg_controllen == 0,
              {}};
    }
  }

  // Handles every complete frame read so far; false (with the text for the
  // log) when the peer sent a malformed one.
  bool handleFrames(std::string* failure) {
    try {
      while (auto frame = reader_.next()) handleFrame(std::move(*frame));
      return true;
    } catch (const FrameError& error) {
      *failure = fmt::format(
          "xpc: malformed frame from the peer of connection \"{}\" (pid {}): {}; closing the connection",
          name_, peer_.pid, error.what());
      return false;
    }
  }

  // ---- reading by a caller that waits for its reply (sendSync)

  // Reads until the reply is there, the deadline passes, the connection
  // fails or a large frame starts; true in the last case, where the strand
  // reads on. A failure is left to the strand, which drops the connection.
  bool readAsCaller(int fd, std::uint64_t generation, const SyncWait& wait,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    bool failed = false;
    bool largeFrame = false;
    std::string failure;
    // True while more bytes may be waiting.
    auto readOnce = [&] {
      const Received received = receive(fd, kCallerReadLimit);
      if (received.outcome == Received::Outcome::failed) {
        failed = true;
        failure = received.failure;
      } else if (received.outcome == Received::Outcome::data && !handleFrames(&failure)) {
        failed = true;
      }
      largeFrame = !failed && reader_.incompleteFrameSize() > kCallerReadLimit;
      return received.outcome == Received::Outcome::data && !received.drained && !failed && !largeFrame;
    };
    auto replied = [&] {
      std::lock_guard lock(sync_);
      return wait.done;
    };
    while (!failed && !replied() && !largeFrame) {
      int timeout = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      pollfd readable{fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, timeout);
      if (ready < 0 && errno != EINTR) {
        failed = true;
        failure = fmt::format("xpc: cannot wait on connection \"{}\": {}", name_, std::strerror(errno));
      } else if (ready > 0) {
        while (readOnce() && !replied()) {
        }
      }
    }
    if (failed) {
      // Nobody reads on until the strand has dropped the connection.
      std::lock_guard lock(sync_);
      readFd_ = -1;
    }
    const bool steppedBack = (readerRole_.exchange(Reader::none) & Reader::strandSteppedBack) != 0;
    if (failed || steppedBack) {
      asio::post(strand_, [self = shared_from_this(), generation, failed, failure = std::move(failure)] {
        if (generation != self->generation_ || !self->socket_) return;
        // A new wait ends at once when bytes came since.
        if (!failed) return self->waitReadable();
        if (!failure.empty()) log().error("{}", failure);
        self->dropConnection();
      });
    }
    notifySyncWaiters();
    return largeFrame;
  }

  void handleFrame(Frame frame) {
    frame.body->sender = peer_;
    if (frame.kind == FrameKind::reply) {
      PendingReply pending;
      {
        std::lock_guard lock(io_);
        auto it = pending_.find(frame.id);
        if (it == pending_.end()) return;  // nobody waits for it any more
        pending = std::move(it->second);
        pending_.erase(it);
      }
      deliverReply(std::move(pending), std::move(frame.body));
      return;
    }
    if (frame.kind == FrameKind::request) frame.body->replyContext = ReplyContext{weak_from_this(), frame.id};
    deliverEvent(frame.body);
  }

  // ---- writing, under io_ from whichever thread sends

  void writeLocked() {
    while (!writes_.empty()) {
      const OutgoingFrame& frame = writes_.front();
      iovec iov[64];
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = frame.iovecs(sentOfFront_, iov, 64);
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFramesDescriptors)];
      const auto& descriptors = frame.descriptors();
      if (sentOfFront_ == 0 && !descriptors.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
      }
      const ssize_t n = ::sendmsg(writeFd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto generation = writeGeneration_;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          asio::post(strand_, [self = shared_from_this(), generation] { self->waitWritable(generation); });
          return;  // still writing: the strand resumes when the socket has room
        }
        log().debug("xpc: write on connection \"{}\" failed: {}", name_, std::strerror(errno));
        writing_ = false;
        asio::post(strand_, [self = shared_from_this(), generation] {
          if (generation == self->generation_) self->dropConnection();
        });
        return;
      }
      sentOfFront_ += static_cast<std::size_t>(n);
      if (sentOfFront_ >= frame.size()) {
        writes_.pop_front();
        sentOfFront_ = 0;
      }
    }
    writing_ = false;
  }

  void waitWritable(std::uint64_t generation) {
    if (generation != generation_ || !socket_) return;
    socket_->async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this(), generation](const asio::error_code& error) {
          if (error || generation != self->generation_) return;
          std::lock_guard lock(self->io_);
          if (self->writeFd_ >= 0) self->writeLocked();
        }));
  }

  const Role role_;
  const std::string name_;
  asio::strand<asio::io_context::executor_type> strand_;

  std::mutex mutex_;  // guards eventHandler_ and target_
  // Shared, so that each event takes a reference instead of a copy of the handler.
  std::shared_ptr<const xpc_handler_t> eventHandler_;
  dispatch_queue_t target_;

  // Everything below is touched only on strand_ (or before the connection is shared).
  State state_ = State::idle;
  bool activated_ = false;
  bool invalidDelivered_ = false;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::uint64_t generation_ = 0;
  Object::SharedFd endpointSide_;
  // The socket file this listener made itself (none for a handed socket).
  ListeningSocket bound_;
  FrameReader reader_;
  bool reading_ = false;

  // Shared between the strand and callers reading their own replies.
  std::mutex sync_;
  std::condition_variable syncChanged_;  // a reply for a caller, or the reading free
  std::atomic<unsigned> readerRole_{Reader::none};
  int readFd_ = -1;  // the socket while callers may read it
  std::uint64_t readGeneration_ = 0;

  // Shared between the strand and sending threads.
  std::mutex io_;
  int writeFd_ = -1;  // the socket while writes may go straight out
  std::uint64_t writeGeneration_ = 0;
  std::size_t queuedOnStrand_ = 0;  // sends waiting on the strand, which keep their order
  bool cancelRequested_ = false;
  std::deque<OutgoingFrame> writes_;
  std::size_t sentOfFront_ = 0;
  bool writing_ = false;
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t nextRequestId_ = 1;
  audit_token_t peer_;
  std::atomic<pid_t> peerPid_{0};
  std::atomic<uid_t> peerEuid_{static_cast<uid_t>(-1)};
  std::weak_ptr<Object> object_;
};

namespace {

xpc_connection_t wrap(std::shared_ptr<ConnectionImpl> impl) {
  auto object = std::make_shared<Object>(Type::connection);
  impl->setObject(object);
  object->value = std::move(impl);
  return object;
}

ConnectionImpl* implOf(const xpc_connection_t& connection) {
  if (!connection || connection->type != Type::connection) return nullptr;
  auto* impl = std::get_if<std::shared_ptr<ConnectionImpl>>(&connection->value);
  return impl ? impl->get() : nullptr;
}

}  // namespace

xpc_connection_t xpc_connection_create_mach_service(std::string_view name, dispatch_queue_t queue,
                                                    std::uint64_t flags) {
  const auto role = (flags & XPC_CONNECTION_MACH_SERVICE_LISTENER) ? ConnectionImpl::Role::namedListener
                                                                   : ConnectionImpl::Role::namedClient;
  return wrap(std::make_shared<ConnectionImpl>(role, std::string(name), std::move(queue)));
}

xpc_connection_t xpc_connection_create(const char* name, dispatch_queue_t queue) {
  auto impl = std::make_shared<ConnectionImpl>(ConnectionImpl::Role::anonymousListener, name ? name : "",
                                               std::move(queue));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    impl->adoptSocket(VantrelOS::UniqueDescriptor(pair[0]));
    impl->adoptEndpointSide(VantrelOS::UniqueDescriptor(pair[1]));
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  } else {
    log().error("xpc: cannot create an anonymous listener: {}", std::strerror(errno));
    impl->markInvalid();
  }
  return wrap(std::move(impl));
}

xpc_endpoint_t xpc_endpoint_create(const xpc_connection_t& listener) {
  auto* impl = implOf(listener);
  if (!impl || !impl->endpointSide()) return nullptr;
  auto endpoint = std::make_shared<Object>(Type::endpoint);
  endpoint->value = impl->endpointSide();
  return endpoint;
}

xpc_connection_t xpc_connection_create_from_endpoint(const xpc_endpoint_t& endpoint) {
  auto impl = std::make_shared<ConnectionImpl>(ConnectionImpl::Role::endpointClient, "", nullptr);
  const Object::SharedFd* connector =
      xpc_get_type(endpoint) == Type::endpoint ? std::get_if<Object::SharedFd>(&endpoint->value) : nullptr;
  int pair[2];
  if (!connector || !*connector || !(*connector)->valid() ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    impl->markInvalid();
    return wrap(std::move(impl));
  }
  VantrelOS::UniqueDescriptor ours(pair[0]);
  VantrelOS::UniqueDescriptor theirs(pair[1]);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int theirFd = theirs.get();
  std::memcpy(CMSG_DATA(c), &theirFd, sizeof theirFd);
  ssize_t sent;
  do {
    sent = ::sendmsg((*connector)->get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) {
    impl->markInvalid();
    return wrap(std::move(impl));
  }
  enlargeSendBuffer(ours.get());
  impl->adoptSocket(std::move(ours));
  return wrap(std::move(impl));
}

void xpc_connection_set_event_handler(const xpc_connection_t& connection, xpc_handler_t handler) {
  if (auto* impl = implOf(connection)) impl->setEventHandler(std::move(handler));
}

void xpc_connection_set_target_queue(const xpc_connection_t& connection, dispatch_queue_t queue) {
  if (auto* impl = implOf(connection)) impl->setTargetQueue(std::move(queue));
}

void xpc_connection_activate(const xpc_connection_t& connection) {
  if (auto* impl = implOf(connection)) impl->activate();
}

void xpc_connection_resume(const xpc_connection_t& connection) {
  xpc_connection_activate(connection);
}

void xpc_connection_cancel(const xpc_connection_t& connection) {
  if (auto* impl = implOf(connection)) impl->cancel();
}

void xpc_connection_send_message(const xpc_connection_t& connection, const xpc_object_t& message) {
  if (auto* impl = implOf(connection)) impl->send(message, nullptr, nullptr);
}

xpc_object_t xpc_connection_send_message_with_reply_sync(
    const xpc_connection_t& connection, const xpc_object_t& message,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto* impl = implOf(connection);
  if (!impl) return XPC_ERROR_CONNECTION_INVALID();
  if (onEventLoopThread()) {
    // Replies are read there: the wait would never end.
    log().error("xpc: a synchronous send from an XPC handler on connection \"{}\" is refused", impl->name());
    return XPC_ERROR_CONNECTION_INVALID();
  }
  return impl->sendSync(message, deadline);
}

void xpc_connection_send_message_with_reply(const xpc_connection_t& connection, const xpc_object_t& message,
                                            dispatch_queue_t replyQueue, xpc_handler_t handler) {
  if (!handler) handler = [](xpc_object_t) {};
  if (auto* impl = implOf(connection))
    impl->send(message, std::move(replyQueue), std::move(handler));
  else if (replyQueue)
    replyQueue->async([handler] { handler(XPC_ERROR_CONNECTION_INVALID()); });
}

pid_t xpc_connection_get_pid(const xpc_connection_t& connection) {
  auto* impl = implOf(connection);
  return impl ? impl->peerPid() : 0;
}

uid_t xpc_connection_get_euid(const xpc_connection_t& connection) {
  auto* impl = implOf(connection);
  return impl ? impl->peerEuid() : static_cast<uid_t>(-1);
}

const char* xpc_connection_get_name(const xpc_connection_t& connection) {
  auto* impl = implOf(connection);
  return impl ? impl->name().c_str() : "";
}

}  // namespace xpc
