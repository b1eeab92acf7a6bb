#include "DNSServer/Sockets/DatagramChannel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
// How long the consumer looks for the next datagram before it sleeps. Under
// load the next one is usually microseconds away, and waking a sleeping
// thread costs more than that.
constexpr auto spinLimit = std::chrono::microseconds(50);

// Tells the processor that this thread is waiting for another.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Reading belongs to one side at a time. The strand reads while a wait for
// the socket is armed. Once reading has paused at the high mark, nobody
// reads until the consumer resumes it, and the consumer then reads the next
// batches itself, looking at the socket while it would otherwise wait, and
// gives reading back to the strand only when the socket has stayed dry for
// a while. Under load that spares two thread wake-ups per batch, which cost
// more than the batch; an idle server waits in the event loop.
struct DatagramChannel::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand) {}

  enum class ReadOutcome { full, dry, stopped };
  enum class Reader { strand, nobody, consumer };

  asio::strand<asio::io_context::executor_type> strand;
  Protocol::socket socket;
  int descriptor = -1;
  int family = AF_UNSPEC;

  // Buffers of one batch read, used only by the side that reads.
  struct Slot {
    std::array<std::uint8_t, receiveBufferSize> bytes;
    sockaddr_storage sender;
    iovec vector;
  };
  std::array<Slot, highWatermark> slots;
  std::array<mmsghdr, highWatermark> headers;

  // Shared between the reader and the consumer.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<AddressedDatagram> waiting;
  // Set while a datagram waits or the stream has ended; read without the lock.
  std::atomic<bool> ready = false;
  bool consumerSleeping = false;
  // Changed under the lock; the consumer also looks without it.
  std::atomic<Reader> reader = Reader::strand;
  bool ended = false;
  bool closed = false;
  std::exception_ptr receiveError;
  std::atomic<bool> writerFinished = false;

  void open(const Protocol& protocol) {
    family = protocol.family();
    socket.open(protocol);
    descriptor = socket.native_handle();
  }

  void start() {
    asio::post(strand, [self = shared_from_this()] { self->arm(); });
  }

  // On the strand: wait until the socket has a datagram.
  void arm() {
    {
      std::lock_guard guard(mutex);
      if (closed) return;
    }
    socket.async_wait(Protocol::socket::wait_read,
                      [self = shared_from_this()](const asio::error_code& error) { self->readable(error); });
  }

  void readable(const asio::error_code& error) {
    {
      std::lock_guard guard(mutex);
      if (closed) return;
    }
    if (error) {
      finish(std::make_exception_ptr(asio::system_error(error)));
      return;
    }
    if (readAvailable() == ReadOutcome::dry) arm();
  }

  // Reads and queues datagrams without waiting until the buffer holds the
  // high mark (reading pauses) or the socket has none left.
  ReadOutcome readAvailable() {
    while (true) {
      std::size_t room;
      {
        std::lock_guard guard(mutex);
        if (closed || ended) return ReadOutcome::stopped;
        room = highWatermark - waiting.size();
      }
      for (std::size_t i = 0; i < room; ++i) {
        auto& slot = slots[i];
        slot.vector = {slot.bytes.data(), slot.bytes.size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &slot.sender;
        headers[i].msg_hdr.msg_namelen = sizeof slot.sender;
        headers[i].msg_hdr.msg_iov = &slot.vector;
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int count = ::recvmmsg(descriptor, headers.data(), unsigned(room), MSG_DONTWAIT, nullptr);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::dry;
        finish(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "recvmmsg")));
        return ReadOutcome::stopped;
      }
      if (queue(std::size_t(count))) return ReadOutcome::full;
    }
  }

  // Queues the first `count` slots; true when that fills the buffer and
  // reading pauses.
  bool queue(std::size_t count) {
    std::vector<AddressedDatagram> batch(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& slot = slots[i];
      const auto& header = headers[i];
      auto& datagram = batch[i];
      datagram.data.assign(slot.bytes.begin(), slot.bytes.begin() + std::ptrdiff_t(header.msg_len));
      datagram.remoteAddress.storage = slot.sender;
      datagram.remoteAddress.length = header.msg_hdr.msg_namelen;
      // An unnamed Unix-domain peer comes without even its family.
      if (datagram.remoteAddress.length < sizeof(sa_family_t))
        datagram.remoteAddress.storage.ss_family = sa_family_t(family);
    }
    bool full;
    bool wake;
    {
      std::lock_guard guard(mutex);
      for (auto& datagram : batch) waiting.push_back(std::move(datagram));
      ready = !waiting.empty();
      full = waiting.size() >= highWatermark;
      if (full) reader = Reader::nobody;
      wake = consumerSleeping;
    }
    if (wake) changed.notify_one();
    return full;
  }

  // From the consumer, when the socket has stayed dry.
  void handReadingToStrand() {
    {
      std::lock_guard guard(mutex);
      reader = Reader::strand;
    }
    asio::post(strand, [self = shared_from_this()] { self->arm(); });
  }

  void finish(std::exception_ptr error) {
    {
      std::lock_guard guard(mutex);
      ended = true;
      ready = true;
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
  const auto spinEnd = std::chrono::steady_clock::now() + spinLimit;
  for (int round = 1; !state.ready.load(std::memory_order_acquire) && !stop.stop_requested(); ++round) {
    const bool reading = state.reader == State::Reader::consumer;
    if (reading && state.readAvailable() == State::ReadOutcome::stopped) break;
    if ((reading || round % 64 == 0) && std::chrono::steady_clock::now() > spinEnd) {
      if (reading) state.handReadingToStrand();
      break;
    }
    relax();
  }
  std::unique_lock lock(state.mutex);
  state.consumerSleeping = true;
  state.changed.wait(lock, stop, [&] { return !state.waiting.empty() || state.ended; });
  state.consumerSleeping = false;
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
  if (!state.waiting.empty()) {
    auto datagram = std::move(state.waiting.front());
    state.waiting.pop_front();
    state.ready = !state.waiting.empty() || state.ended;
    const bool resume =
        state.reader == State::Reader::nobody && state.waiting.size() < lowWatermark && !state.closed;
    if (resume) state.reader = State::Reader::consumer;
    lock.unlock();
    if (resume) state.readAvailable();
    return datagram;
  }
  if (state.receiveError) std::rethrow_exception(state.receiveError);
  return std::nullopt;
}

// The reply is sent straight from the consumer's thread. A datagram send on
// a socket whose buffer has room does not block, and handing each reply to
// the event loop and waiting for it there would cost two thread switches per
// query. The descriptor stays open until close(), which the consumer calls.
// A send that would block fails at once: a Unix-domain peer that does not
// read its replies must not hold up the answers to everyone else.
void DatagramChannel::write(const AddressedDatagram& datagram) {
  auto& state = *state_;
  if (state.writerFinished) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
  const auto* bytes = datagram.data.data() + datagram.readerIndex;
  while (::sendto(state.descriptor, bytes, datagram.readableBytes(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  datagram.remoteAddress.data(), datagram.remoteAddress.length) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "sendto");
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
