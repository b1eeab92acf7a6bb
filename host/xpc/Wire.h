// The frames that carry XPC dictionaries over a Unix stream socket.
//
// A frame is a fixed header followed by the encoded dictionary:
//   u32 length of everything after this field (little endian)
//   u8  kind (message, request expecting a reply, reply)
//   u64 request id (the id being answered, for a reply)
//   u32 number of descriptors sent with the frame (SCM_RIGHTS)
//   body: one encoded dictionary
// Values are a tag byte followed by their content; descriptors and endpoints
// are indices into the frame's descriptors, which arrive in frame order.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"
#include "xpc/Object.h"

namespace xpc {

inline constexpr std::size_t kFrameLengthFieldSize = 4;
inline constexpr std::size_t kFrameHeaderSize = kFrameLengthFieldSize + 1 + 8 + 4;
// The largest frame a peer may send (everything after the length field).
inline constexpr std::size_t kMaxFrameSize = 256u * 1024 * 1024;
// The kernel's limit on descriptors in one SCM_RIGHTS message.
inline constexpr std::size_t kMaxFramesDescriptors = 253;
// Nesting deeper than this is refused rather than followed.
inline constexpr std::size_t kMaxNestingDepth = 64;
// A fresh receive buffer holds at least this much.
inline constexpr std::size_t kReadChunk = 64 * 1024;

enum class FrameKind : std::uint8_t { message = 1, request = 2, reply = 3 };

struct Frame {
  FrameKind kind = FrameKind::message;
  std::uint64_t id = 0;
  xpc_object_t body;  // a dictionary
};

// A frame a peer sent that cannot be read; the connection is closed.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An encoded frame ready to send. Large data values are not copied: the frame
// refers to their bytes and keeps the message alive until it is sent.
class OutgoingFrame {
 public:
  std::size_t size() const { return size_; }
  const std::vector<int>& descriptors() const { return descriptors_; }
  // Fills `out` with the pieces still to send after `sent` bytes; returns how many.
  std::size_t iovecs(std::size_t sent, iovec* out, std::size_t capacity) const;
  // Sets the id of a request once the connection has chosen it.
  void setRequestId(std::uint64_t id);

 private:
  friend OutgoingFrame encodeFrame(FrameKind kind, std::uint64_t id, const xpc_object_t& dictionary);
  friend class FrameEncoder;
  struct Piece {
    const std::uint8_t* external = nullptr;  // null: `offset` into inline_
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<std::uint8_t> inline_;
  std::vector<Piece> pieces_;
  std::vector<int> descriptors_;
  // The descriptors and data bytes the frame refers to.
  std::vector<std::shared_ptr<const void>> keepAlive_;
  std::size_t size_ = 0;
};

// Throws std::invalid_argument for what cannot travel (connections, error
// objects, a frame over the size or descriptor limit).
OutgoingFrame encodeFrame(FrameKind kind, std::uint64_t id, const xpc_object_t& dictionary);

// Collects bytes and descriptors from the socket and cuts them into frames.
// A frame's descriptors arrive with its first bytes, so descriptors that came
// with the bytes of frames already cut, or more than the frame being read
// declares, are a peer's fault (FrameError), never kept.
class FrameReader {
 public:
  // A writable span of at least `minimum` bytes (more when a large frame is
  // known to be coming); commit() says how much was filled.
  std::span<std::uint8_t> prepare(std::size_t minimum = 4096);
  // Descriptors added since the last commit arrived with these bytes.
  void commit(std::size_t count);
  void addDescriptor(VantrelOS::UniqueDescriptor fd);

  // The next complete frame, if any; FrameError when the bytes are malformed
  // or descriptors came that no frame declares.
  std::optional<Frame> next();

  std::size_t bufferedBytes() const { return end_ - start_; }
  // The whole size of the frame being read (its length field included) once
  // that field has arrived; 0 before. Not bounded: next() refuses an oversized one.
  std::size_t incompleteFrameSize() const;
  std::size_t heldDescriptors() const { return descriptors_.size(); }

 private:
  struct ArrivedDescriptor {
    std::shared_ptr<const VantrelOS::UniqueDescriptor> fd;
    // The stream offset just past the bytes it arrived with.
    std::uint64_t arrivedBy;
  };
  // FrameError when the descriptors held exceed what the frame being read may take.
  void checkHeldDescriptors() const;

  std::shared_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;  // bytes committed since the start of the stream
  std::uint64_t cut_ = 0;       // bytes of the stream cut into frames
  std::deque<ArrivedDescriptor> descriptors_;
};

// Decodes one frame body from bytes (which `owner` keeps alive) and its
// descriptors; FrameError when malformed. Used by FrameReader.
xpc_object_t decodeBody(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* bytes,
                        std::size_t length,
                        const std::vector<std::shared_ptr<const VantrelOS::UniqueDescriptor>>& descriptors);

}  // namespace xpc
