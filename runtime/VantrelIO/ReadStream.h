// A file or a block of bytes read as a sequence of chunks, rewindable with
// reset() to produce the same content again (upload bodies that may be sent
// more than once). Chunks are read as the consumer asks for them, so memory
// use is one chunk, not the whole content.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VantrelIO {

// The chunk types of `stream` (request-body buffers) and `dataStream`.
using ByteBuffer = std::vector<std::uint8_t>;
using Data = std::vector<std::uint8_t>;

namespace detail {
class InputSource;
}

class ReadStream {
 public:
  class Error : public std::exception {
   public:
    enum class Kind { noSuchFileOrDirectory, failedToCreateStream };

    static Error noSuchFileOrDirectory(std::filesystem::path url) {
      return Error(Kind::noSuchFileOrDirectory, std::move(url));
    }
    static Error failedToCreateStream() { return Error(Kind::failedToCreateStream, {}); }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    // "no such file or directory: <path>" or "failed to create stream".
    std::string description() const;
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    Error(Kind kind, std::filesystem::path url);
    Kind kind_;
    std::filesystem::path url_;
    std::string text_;
  };

  // The chunks of one pass over the source. Each next() reads one chunk of at
  // most the stream's chunk size; none at the end. A failing read throws the
  // POSIX error (std::system_error) instead of ending as if the content were
  // complete. Making the sequence consumes the stream's source: the sequence
  // alone reads it, whole, whatever happens to the stream meanwhile (reset()
  // included), and a second sequence made before reset() is empty.
  class ChunkSequence {
   public:
    std::optional<std::vector<std::uint8_t>> next();

   private:
    friend class ReadStream;
    ChunkSequence(std::shared_ptr<detail::InputSource> source, std::size_t chunkSize)
        : source_(std::move(source)), chunkSize_(chunkSize) {}
    std::shared_ptr<detail::InputSource> source_;
    std::size_t chunkSize_;
  };

  // 1 MiB.
  static const std::int64_t bufferSize;

  // A stream over no bytes.
  ReadStream();
  // A stream over a file; throws noSuchFileOrDirectory when nothing exists
  // at the path and failedToCreateStream when it cannot be opened for reading.
  // A chunk size below 1 throws std::invalid_argument.
  ReadStream(const std::filesystem::path& url, std::int64_t bufferSize);
  // A stream over a copy of the bytes.
  ReadStream(std::vector<std::uint8_t> data, std::int64_t bufferSize);
  virtual ~ReadStream();

  // Closes the current source (unless a sequence took it) and opens a fresh
  // one over the same content; throws failedToCreateStream when the file
  // cannot be opened any more.
  virtual void reset();
  virtual ChunkSequence stream();
  virtual ChunkSequence dataStream();

  std::int64_t buffSize() const { return buffSize_; }
  // The bytes of a stream made from bytes, null for a file.
  const std::shared_ptr<const std::vector<std::uint8_t>>& data() const { return data_; }
  const std::optional<std::filesystem::path>& url() const { return url_; }

 private:
  std::shared_ptr<detail::InputSource> makeSource() const;
  // Hands the current source to a new sequence; none is left until reset().
  ChunkSequence takeSource();

  std::shared_ptr<detail::InputSource> stream_;
  std::int64_t buffSize_;
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::optional<std::filesystem::path> url_;
};

}  // namespace VantrelIO
