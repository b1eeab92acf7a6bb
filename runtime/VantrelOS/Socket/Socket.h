// One stream-socket descriptor driven through connect, bind and listen,
// accept (one at a time or as a sequence), reads and writes, descriptor
// receipt, shutdown and options. Errors are SocketError values; errors of the
// file handle (writing, closing) pass through unchanged.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "VantrelOS/FileHandle.h"
#include "VantrelOS/SerialQueue.h"
#include "VantrelOS/Socket/SocketError.h"
#include "VantrelOS/Socket/SocketType.h"

namespace VantrelOS {

class Socket;

// Accepted connections in order. next() blocks; it gives nullptr once the
// sequence has ended normally and throws the error it ended with otherwise.
class AcceptStream {
 public:
  std::shared_ptr<Socket> next();

 private:
  friend class Socket;
  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Socket>> buffer;
    bool finished = false;
    std::exception_ptr error;

    void yield(std::shared_ptr<Socket> socket);
    void finish(std::exception_ptr error = nullptr);
  };
  explicit AcceptStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

class Socket {
 public:
  enum class SocketState { created, connected, listening };
  enum class TimeoutOption { send, receive };
  enum class ShutdownOption : int { read = SHUT_RD, write = SHUT_WR, readWrite = SHUT_RDWR };

  static constexpr const char* queueLabel = "com.veduv.vantrel.socket";

  // Creates a new descriptor of the type's family.
  Socket(std::shared_ptr<const SocketType> type, bool closeOnDeinit);
  // Wraps an existing descriptor, in state created.
  Socket(int fd, std::shared_ptr<const SocketType> type, bool closeOnDeinit);

  template <class Type, class = std::enable_if_t<std::is_base_of_v<SocketType, Type>>>
  Socket(const Type& type, bool closeOnDeinit) : Socket(std::make_shared<const Type>(type), closeOnDeinit) {}
  template <class Type, class = std::enable_if_t<std::is_base_of_v<SocketType, Type>>>
  Socket(int fd, const Type& type, bool closeOnDeinit)
      : Socket(fd, std::make_shared<const Type>(type), closeOnDeinit) {}

  ~Socket();
  Socket(const Socket&) = delete;

 private:
  struct PrivateTag {};

 public:
  // For accepted connections only (state connected).
  Socket(PrivateTag, int fd, std::shared_ptr<const SocketType> type, SocketState state, bool closeOnDeinit);

  Socket& operator=(const Socket&) = delete;

  // The descriptor, or -1 once closed.
  int fileDescriptor() const;
  SocketState socketState() const;
  std::shared_ptr<const SocketType> type() const;

  void connect();
  void listen();
  void close();
  std::shared_ptr<Socket> accept(bool closeOnDeinit = true);
  // Accepted connections as they arrive, fed from the socket's own queue. One
  // per socket; close() ends it normally.
  AcceptStream acceptStream(bool closeOnDeinit = true);
  // Fills the buffer from its start; the count read. End of stream is closed().
  std::size_t read(std::span<std::uint8_t> buffer);
  std::size_t write(std::span<const std::uint8_t> data);
  int receiveFileDescriptor();
  void shutdown(ShutdownOption how);
  void setSockOpt(int sockOpt, const void* ptr, socklen_t stride);
  void setTimeout(TimeoutOption option, int seconds);

 private:
  class AcceptSource;

  Socket(int fd, std::shared_ptr<const SocketType> type, SocketState state, bool closeOnDeinit);
  // Under the lock: the state check (when given), then the closed check.
  FileHandle checkedHandle(std::optional<SocketState> required, const char* operation) const;

  mutable std::mutex mutex_;
  SocketState socketState_;
  std::optional<FileHandle> handle_;
  std::shared_ptr<const SocketType> type_;
  std::shared_ptr<AcceptSource> acceptSource_;
  bool closeOnDeinit_;
  SerialQueue queue_{queueLabel};
};

}  // namespace VantrelOS
