// A descriptor a client handed over (a pipe, a socket, a terminal) as one
// standard stream of a container process: read as its input, or written
// with its output.
#pragma once

#include "Vantrel/ReaderStream.h"
#include "Vantrel/Writer.h"
#include "VantrelOS/FileHandle.h"

namespace runtimelinux {

class FileHandleIO : public Vantrel::ReaderStream, public Vantrel::Writer {
 public:
  explicit FileHandleIO(VantrelOS::FileHandle handle) : handle_(std::move(handle)) {}

  // One chunk per readable moment, ending at end of input or on a read
  // failure; reading stops when the consumer lets go of the stream.
  VantrelExtras::AsyncStream<std::vector<std::uint8_t>> stream() override;
  // The platform's error passes on (EPIPE once the reader has gone).
  void write(std::span<const std::uint8_t> data) override;
  void close() override;

 private:
  VantrelOS::FileHandle handle_;
};

}  // namespace runtimelinux
