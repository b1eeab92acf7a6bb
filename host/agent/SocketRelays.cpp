/*
 * Relays connections between Unix sockets in the guest and vsock ports, one Relay per id. Each
 * Relay has an acceptor thread that takes a connection on one side, connects to the other and
 * hands the pair to pump(), which keeps it as a Splice with two threads of its own. start() puts a
 * relay into the map only once it listens; stop() takes it out and ends its acceptor before its
 * splices. SocketRelays::mutex_ guards the map, Relay::mutex_ the splices.
 */
#include "SocketRelays.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>

#include "FileCalls.h"
#include "GuestPath.h"
#include "HostPorts.h"
#include "Pump.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using VantrelOS::UniqueDescriptor;

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw RPCError(StatusCode::invalidArgument, "socket path too long: '" + path + "'");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A path a Unix socket can be bound or reached at: the guest path resolved
// within its root, named through the resolved parent directory.
std::string reachablePath(const GuestPath& path, UniqueDescriptor& parent) {
  // The result goes through the open parent, so parent must stay open as long as the path is used.
  // Descriptor 9 and the name app.sock give /proc/self/fd/9/app.sock, which also keeps a deep
  // guest path within the length a socket address holds.
  parent = path.parent().open(O_PATH | O_DIRECTORY);
  return "/proc/self/fd/" + std::to_string(parent.get()) + "/" + path.name();
}

}  // namespace

class SocketRelays::Relay {
 public:
  Relay(vsock::GuestEndpoint& endpoint, Direction direction, std::uint32_t vsockPort, GuestPath guestPath)
      : endpoint_(endpoint), direction_(direction), vsockPort_(vsockPort), guestPath_(std::move(guestPath)) {}

  ~Relay() { stop(); }

  void listenInto(std::optional<std::uint32_t> permissions) {
    guestPath_.parent().createDirectories(0755);
    UniqueDescriptor parent;
    const auto path = reachablePath(guestPath_, parent);
    ::unlinkat(parent.get(), guestPath_.name().c_str(), 0);
    // Non-blocking, because a client can go away between poll and accept, and the acceptor would
    // then block where wake_ cannot reach it.
    listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto address = unixAddress(path);
    if (!listening_.valid() ||
        ::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_.get(), 128) != 0)
      rethrowAsStatus(std::system_error(errno, std::generic_category(), "listening at " + guestPath_.text()));
    if (permissions && ::fchmodat(parent.get(), guestPath_.name().c_str(), *permissions & 07777, 0) != 0)
      rethrowAsStatus(
          std::system_error(errno, std::generic_category(), "setting the mode of " + guestPath_.text()));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Started last: the thread uses listening_ and wake_ without a lock.
    acceptor_ = std::thread([this] { acceptGuestClients(); });
  }

  void listenOutOf() {
    try {
      listener_ = endpoint_.listen(vsockPort_);
    } catch (const std::system_error& error) {
      rethrowAsStatus(error);
    }
    acceptor_ = std::thread([this] { acceptHostConnections(); });
  }

  // Runs again from the destructor after SocketRelays::stop(), so joinable() and valid() guard the
  // join and the removal of the socket. The acceptor is joined first, after which no splice can be
  // added.
  void stop() {
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    }
    if (direction_ == Direction::outOf && listener_) endpoint_.stopListening(vsockPort_);
    if (acceptor_.joinable()) acceptor_.join();
    // Taken out under the lock and destroyed after it, as each Splice joins its two pump threads.
    std::list<std::unique_ptr<Splice>> splices;
    {
      std::lock_guard lock(mutex_);
      splices.swap(splices_);
    }
    splices.clear();
    if (direction_ == Direction::into && listening_.valid()) {
      listening_.reset();
      try {
        UniqueDescriptor parent;
        reachablePath(guestPath_, parent);
        ::unlinkat(parent.get(), guestPath_.name().c_str(), 0);
      } catch (const std::exception&) {
      }
    }
  }

 private:
  void pump(UniqueDescriptor a, UniqueDescriptor b) {
    auto splice = std::make_unique<Splice>(std::move(a), std::move(b));
    std::lock_guard lock(mutex_);
    // Connections that have ended are dropped as new ones come.
    splices_.remove_if([](const auto& s) { return s->finished(); });
    splices_.push_back(std::move(splice));
  }

  void acceptGuestClients() {
    for (;;) {
      pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      // An accepted socket does not inherit non-blocking mode on Linux, and the pumps need it
      // blocking: writeAll() takes EAGAIN for a failed destination. After an interrupted poll,
      // revents are still 0 and an accept without a client just goes round again.
      UniqueDescriptor client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      try {
        // Connecting happens on the acceptor, one client after another; a failure drops this
        // client and the relay goes on.
        pump(std::move(client), connectToHost(endpoint_, vsockPort_, std::chrono::seconds(5)));
      } catch (const std::exception& error) {
        spdlog::warn("socket relay {}: {}", guestPath_.text(), error.what());
      }
    }
  }

  void acceptHostConnections() {
    for (;;) {
      auto connection = listener_->accept();
      // An invalid connection is the sign that listening has ended.
      if (!connection.valid()) return;
      try {
        // Resolved anew for each connection, so a socket created or replaced after the relay began
        // is found.
        UniqueDescriptor parent;
        const auto address = unixAddress(reachablePath(guestPath_, parent));
        UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.valid() ||
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
          throw std::system_error(errno, std::generic_category(), "connecting to " + guestPath_.text());
        pump(std::move(connection), std::move(socket));
      } catch (const std::exception& error) {
        spdlog::warn("socket relay {}: {}", guestPath_.text(), error.what());
      }
    }
  }

  vsock::GuestEndpoint& endpoint_;
  Direction direction_;
  std::uint32_t vsockPort_;
  GuestPath guestPath_;
  UniqueDescriptor listening_;
  UniqueDescriptor wake_;
  std::shared_ptr<vsock::PortListener> listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Splice>> splices_;
};

SocketRelays::SocketRelays(vsock::GuestEndpoint& endpoint) : endpoint_(endpoint) {}

SocketRelays::~SocketRelays() {
  std::lock_guard lock(mutex_);
  relays_.clear();
}

void SocketRelays::start(const std::string& id, Direction direction, std::uint32_t vsockPort,
                         const std::string& guestPath, std::optional<std::uint32_t> permissions) {
  if (id.empty()) throw RPCError(StatusCode::invalidArgument, "a relay needs an id");
  std::lock_guard lock(mutex_);
  if (relays_.count(id)) throw RPCError(StatusCode::alreadyExists, "relay " + id + " is running");
  // Until the emplace the relay is held here alone: if listening throws, its destructor undoes
  // what was set up and the id stays free.
  auto relay = std::make_unique<Relay>(endpoint_, direction, vsockPort, GuestPath(guestPath));
  if (direction == Direction::into)
    relay->listenInto(permissions);
  else
    relay->listenOutOf();
  relays_.emplace(id, std::move(relay));
}

void SocketRelays::stop(const std::string& id) {
  std::unique_ptr<Relay> relay;
  {
    std::lock_guard lock(mutex_);
    const auto found = relays_.find(id);
    if (found == relays_.end()) throw RPCError(StatusCode::notFound, "no relay " + id);
    // Moved out so that joining its threads happens without the lock, and other relays can be
    // started and stopped meanwhile.
    relay = std::move(found->second);
    relays_.erase(found);
  }
  relay->stop();
}

}  // namespace agent
