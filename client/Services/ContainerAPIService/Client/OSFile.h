// One open descriptor as the attached-process copiers use it: reads that fill
// a buffer as far as input is there and tell why they stopped, writes that
// push a whole chunk through, and the descriptor's status flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "VantrelOS/FileHandle.h"

namespace ContainerAPIClient {

struct OSFile {
  // The outcome of one read or write.
  class IOAction {
   public:
    enum class Kind { error, eof, again, success, brokenPipe };

    static IOAction error(int errnoValue) { return IOAction(Kind::error, errnoValue); }
    static IOAction eof() { return IOAction(Kind::eof, 0); }
    static IOAction again() { return IOAction(Kind::again, 0); }
    static IOAction success() { return IOAction(Kind::success, 0); }
    static IOAction brokenPipe() { return IOAction(Kind::brokenPipe, 0); }

    Kind kind() const { return kind_; }
    // The errno of an error; 0 for the other kinds.
    int errnoValue() const { return errnoValue_; }

    friend bool operator==(const IOAction&, const IOAction&) = default;

   private:
    IOAction(Kind kind, int errnoValue) : kind_(kind), errnoValue_(errnoValue) {}
    Kind kind_;
    int errnoValue_;
  };

  explicit OSFile(std::int32_t fd) : fd(fd) {}
  // The handle's descriptor; the handle keeps owning it.
  explicit OSFile(const VantrelOS::FileHandle& handle) : fd(handle.fileDescriptor()) {}

  std::int32_t fd;

  // Reads into the buffer from its start until it is full (success) or a
  // read returns 0 (eof) or fails: EAGAIN and EIO give again (nothing more
  // for now; a terminal read by a background job reports EIO), any other
  // errno error. An interrupted read is retried. The count is of the bytes
  // read before that, valid whatever the outcome.
  std::pair<IOAction, std::size_t> read(std::span<std::uint8_t> buffer) const;
  // Writes the bytes, looping over partial writes, until all are written
  // (success) or a write returns 0 (error 0) or fails: EPIPE gives
  // brokenPipe, EAGAIN again, any other errno error. An interrupted write is
  // retried. The count is of the bytes written.
  std::pair<IOAction, std::size_t> write(std::span<const std::uint8_t> bytes) const;

  // The status flags (F_GETFL); throws the POSIX error.
  std::int32_t flags() const;
  // Sets the status flags (F_SETFL); throws the POSIX error.
  void setFlags(std::int32_t flags) const;
  // Sets the status flags again with O_NONBLOCK added; a failure of either
  // step raises the POSIX error of errno.
  void makeNonBlocking() const;
};

}  // namespace ContainerAPIClient
