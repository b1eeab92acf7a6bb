/*
 * Serves a file or a block of bytes as chunks through one source interface. A stream holds at most
 * one source; making a sequence moves it out, and reset() puts a fresh one over the same path or
 * bytes in its place. The sequence then pulls a chunk per next() and closes the source when a read
 * gives nothing. File sources open their descriptor on the first read, so a stream nobody reads
 * keeps no file open.
 */
#include "VantrelIO/ReadStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "VantrelExtras/ByteUnits.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelIO {

namespace fs = std::filesystem;

namespace detail {

// One pass over the content: opened on the first read, closed at its end.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Bytes placed in `buffer`, 0 at the end; throws the POSIX error on failure.
  virtual std::size_t read(std::uint8_t* buffer, std::size_t count) = 0;
  virtual void close() = 0;
};

// Shares the bytes with the stream and with other passes; only the offset and the closed flag
// belong to this pass.
class MemorySource : public InputSource {
 public:
  explicit MemorySource(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}

  std::size_t read(std::uint8_t* buffer, std::size_t count) override {
    if (closed_) return 0;
    const std::size_t available = bytes_->size() - offset_;
    const std::size_t taken = std::min(available, count);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (taken > 0) std::memcpy(buffer, bytes_->data() + offset_, taken);
    offset_ += taken;
    return taken;
  }
  void close() override { closed_ = true; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

class FileSource : public InputSource {
 public:
  explicit FileSource(fs::path path) : path_(std::move(path)) {}

  std::size_t read(std::uint8_t* buffer, std::size_t count) override {
    // Without this check, a read after close() would find no descriptor, open the file again and
    // start over from its first byte.
    if (closed_) return 0;
    if (!file_.valid()) {
      int fd;
      do {
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) fail(errno);
      file_.reset(fd);
    }
    ssize_t result;
    // A signal may interrupt the call before any byte arrives; that is a retry, not a failure.
    do {
      result = ::read(file_.get(), buffer, count);
    } while (result < 0 && errno == EINTR);
    if (result < 0) fail(errno);
    return static_cast<std::size_t>(result);
  }

  void close() override {
    closed_ = true;
    file_.reset();
  }

 private:
  // The error number comes in as an argument because close() may change errno. The source ends up
  // closed, so a further read returns 0.
  [[noreturn]] void fail(int code) {
    close();
    throw std::system_error(code, std::generic_category(), path_.string());
  }

  fs::path path_;
  VantrelOS::UniqueDescriptor file_;
  bool closed_ = false;
};

}  // namespace detail

namespace {

// Runs in the constructors' initializer lists, before any source exists. A size of 0 would make
// next() ask for no bytes and take the answer for the end of the content.
std::int64_t checkedChunkSize(std::int64_t size) {
  if (size < 1) throw std::invalid_argument("chunk size must be at least one byte");
  return size;
}

// Opening proves the file can be read; the source opens it again when read.
bool canOpenForReading(const fs::path& path) {
  return VantrelOS::UniqueDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).valid();
}

}  // namespace

const std::int64_t ReadStream::bufferSize = static_cast<std::int64_t>(VantrelExtras::mib(1));

// The text is built once and stored, so what() can return a pointer that stays valid as long as
// the error does, without allocating.
ReadStream::Error::Error(Kind kind, fs::path url) : kind_(kind), url_(std::move(url)) {
  text_ = description();
}

std::string ReadStream::Error::description() const {
  if (kind_ == Kind::noSuchFileOrDirectory) return "no such file or directory: " + url_.string();
  return "failed to create stream";
}

// A chunk may be shorter than the chunk size before the end, since a read may deliver less than
// asked; only a count of 0 ends the sequence. A null source means the stream had already given its
// source away.
std::optional<std::vector<std::uint8_t>> ReadStream::ChunkSequence::next() {
  if (!source_) return std::nullopt;
  std::vector<std::uint8_t> chunk(chunkSize_);
  const std::size_t count = source_->read(chunk.data(), chunk.size());
  if (count == 0) {
    source_->close();
    return std::nullopt;
  }
  chunk.resize(count);
  return chunk;
}

ReadStream::ReadStream() : ReadStream(std::vector<std::uint8_t>{}, bufferSize) {}

ReadStream::ReadStream(const fs::path& url, std::int64_t bufferSize)
    : buffSize_(checkedChunkSize(bufferSize)) {
  // The error_code overload does not throw filesystem_error, so a missing path is reported as this
  // class's own Error.
  std::error_code error;
  if (!fs::exists(url, error)) throw Error::noSuchFileOrDirectory(url);
  if (!canOpenForReading(url)) throw Error::failedToCreateStream();
  // Must be set before makeSource(), which chooses a file source by the presence of url_.
  url_ = url;
  stream_ = makeSource();
}

ReadStream::ReadStream(std::vector<std::uint8_t> data, std::int64_t bufferSize)
    : buffSize_(checkedChunkSize(bufferSize)),
      data_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {
  stream_ = makeSource();
}

ReadStream::~ReadStream() = default;

std::shared_ptr<detail::InputSource> ReadStream::makeSource() const {
  if (url_) return std::make_shared<detail::FileSource>(*url_);
  return std::make_shared<detail::MemorySource>(data_ ? data_
                                                      : std::make_shared<const std::vector<std::uint8_t>>());
}

void ReadStream::reset() {
  // A source a sequence took is the sequence's: it goes on to its end.
  if (stream_) stream_->close();
  // Dropped before the file is checked: if that check throws, the stream holds no source and
  // sequences made from it are empty.
  stream_.reset();
  if (url_ && !canOpenForReading(*url_)) throw Error::failedToCreateStream();
  stream_ = makeSource();
}

ReadStream::ChunkSequence ReadStream::takeSource() {
  return ChunkSequence(std::exchange(stream_, nullptr), static_cast<std::size_t>(buffSize_));
}

ReadStream::ChunkSequence ReadStream::stream() {
  return takeSource();
}

// Draws on the same single source as stream(): after either call, the other gives an empty
// sequence until reset().
ReadStream::ChunkSequence ReadStream::dataStream() {
  return takeSource();
}

}  // namespace VantrelIO
