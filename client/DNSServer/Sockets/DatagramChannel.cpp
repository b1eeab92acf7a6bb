#include "DNSServer/Sockets/DatagramChannel.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "VantrelExtras/CancellationError.h"
#include "VantrelOS/SerialQueue.h"

namespace DNSServer {

namespace {

using Protocol = asio::generic::datagram_protocol;

constexpr std::size_t highWatermark = 10;
constexpr std::size_t lowWatermark = 2;
// Room for any query the server handles (512 bytes) and enough beyond it to
// see that a longer one is too long.
constexpr std::size_t receiveBufferSize = 2048;
// How long a reply may wait for room in the socket's send buffer.
constexpr auto sendPatience = std::chrono::seconds(1);

}  // namespace

struct DatagramChannel::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand) {}

  // The socket and the receive side belong to the strand.
  asio::strand<asio::io_context::executor_type> strand;
  Protocol::socket socket;
  int descriptor = -1;
  int family = AF_UNSPEC;
  std::vector<std::uint8_t> receiveBuffer = std::vector<std::uint8_t>(receiveBufferSize);
  Protocol::endpoint sender;

  // Shared between the strand and the consumer.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<AddressedDatagram> waiting;
  bool paused = false;
  bool ended = false;
  bool closed = false;
  std::exception_ptr receiveError;
  std::atomic<bool> writerFinished = false;

  void open(const Protocol& protocol) {
    family = protocol.family();
    socket.open(protocol);
    descriptor = socket.native_handle();
  }

  // Starts the reading; the first receive runs on the strand.
  void start() {
    socket.non_blocking(true);
    asio::post(strand, [self = shared_from_this()] { self->receive(); });
  }

  void receive() {
    {
      std::lock_guard guard(mutex);
      if (closed) return;
    }
    socket.async_receive_from(asio::buffer(receiveBuffer), sender,
                              [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
                                self->received(error, count);
                              });
  }

  void received(asio::error_code error, std::size_t count) {
    {
      std::lock_guard guard(mutex);
      if (closed) return;
    }
    // Take what else has already arrived in the same turn, up to the mark.
    while (!error) {
      if (!push(count)) return;
      count = socket.receive_from(asio::buffer(receiveBuffer), sender, 0, error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        receive();
        return;
      }
    }
    finish(std::make_exception_ptr(asio::system_error(error)));
  }

  // Queues the datagram in receiveBuffer; false once the buffer is full and
  // reading pauses.
  bool push(std::size_t count) {
    AddressedDatagram datagram;
    datagram.data.assign(receiveBuffer.begin(), receiveBuffer.begin() + std::ptrdiff_t(count));
    std::memcpy(&datagram.remoteAddress.storage, sender.data(), sender.size());
    datagram.remoteAddress.length = socklen_t(sender.size());
    // An unnamed Unix-domain peer comes without even its family.
    if (sender.size() < sizeof(sa_family_t)) datagram.remoteAddress.storage.ss_family = sa_family_t(family);
    bool more;
    {
      std::lock_guard guard(mutex);
      waiting.push_back(std::move(datagram));
      more = waiting.size() < highWatermark;
      paused = !more;
    }
    changed.notify_one();
    return more;
  }

  void finish(std::exception_ptr error) {
    {
      std::lock_guard guard(mutex);
      ended = true;
      receiveError = std::move(error);
    }
    changed.notify_all();
  }
};

DatagramChannel::DatagramChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

DatagramChannel::~DatagramChannel() {
  close();
}

std::unique_ptr<DatagramChannel> DatagramChannel::bindUDP(const std::string& host, int port) {
  if (port < 0 || port > 65535)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "port out of range: " + std::to_string(port));
  auto& loop = VantrelOS::SerialQueue::sharedLoop();
  asio::ip::udp::resolver resolver(loop);
  const auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service);
  const auto endpoint = results.begin()->endpoint();

  auto state = std::make_shared<State>(loop);
  state->open(Protocol(endpoint.protocol().family(), endpoint.protocol().protocol()));
  state->socket.set_option(asio::socket_base::reuse_address(true));
  state->socket.bind(Protocol::endpoint(endpoint.data(), endpoint.size()));
  state->start();
  return std::unique_ptr<DatagramChannel>(new DatagramChannel(std::move(state)));
}

std::unique_ptr<DatagramChannel> DatagramChannel::bindUnix(const std::filesystem::path& path) {
  // Refuses a path too long for a socket address before anything is removed.
  const asio::local::datagram_protocol::endpoint endpoint(path.string());
  auto& loop = VantrelOS::SerialQueue::sharedLoop();
  auto state = std::make_shared<State>(loop);
  state->open(Protocol(AF_UNIX, 0));

  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode))
      throw std::filesystem::filesystem_error("a file that is not a socket is in the way", path,
                                              std::make_error_code(std::errc::not_a_socket));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw std::filesystem::filesystem_error("cannot remove the old socket", path,
                                              std::error_code(errno, std::system_category()));
  } else if (errno != ENOENT) {
    throw std::filesystem::filesystem_error("cannot examine the socket path", path,
                                            std::error_code(errno, std::system_category()));
  }
  state->socket.bind(Protocol::endpoint(endpoint.data(), endpoint.size()));
  state->start();
  return std::unique_ptr<DatagramChannel>(new DatagramChannel(std::move(state)));
}

std::optional<AddressedDatagram> DatagramChannel::next(std::stop_token stop) {
  auto& state = *state_;
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, stop, [&] { return !state.waiting.empty() || state.ended; });
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
  if (!state.waiting.empty()) {
    auto datagram = std::move(state.waiting.front());
    state.waiting.pop_front();
    if (state.paused && state.waiting.size() < lowWatermark && !state.closed) {
      state.paused = false;
      asio::post(state.strand, [self = state_] { self->receive(); });
    }
    return datagram;
  }
  if (state.receiveError) std::rethrow_exception(state.receiveError);
  return std::nullopt;
}

// The reply is sent straight from the consumer's thread. A datagram send on
// a socket whose buffer has room does not block, and handing each reply to
// the event loop and waiting for it there would cost two thread switches per
// query. The descriptor stays open until close(), which the consumer calls.
void DatagramChannel::write(const AddressedDatagram& datagram) {
  auto& state = *state_;
  if (state.writerFinished) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
  const auto* bytes = datagram.data.data() + datagram.readerIndex;
  const auto count = datagram.readableBytes();
  const auto deadline = std::chrono::steady_clock::now() + sendPatience;
  while (true) {
    const auto sent = ::sendto(state.descriptor, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL,
                               datagram.remoteAddress.data(), datagram.remoteAddress.length);
    if (sent >= 0) return;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || std::chrono::steady_clock::now() >= deadline)
      throw std::system_error(errno, std::generic_category(), "sendto");
    // Unix-domain peers with a full queue do not wake poll; wait in slices.
    pollfd writable{state.descriptor, POLLOUT, 0};
    ::poll(&writable, 1, 10);
  }
}

void DatagramChannel::close() {
  auto& state = *state_;
  {
    std::lock_guard guard(state.mutex);
    if (state.closed) return;
    state.closed = true;
  }
  state.writerFinished = true;
  std::promise<void> closedOnLoop;
  auto done = closedOnLoop.get_future();
  asio::post(state.strand, [&state, &closedOnLoop] {
    asio::error_code ignored;
    state.socket.close(ignored);
    closedOnLoop.set_value();
  });
  done.wait();
}

}  // namespace DNSServer
