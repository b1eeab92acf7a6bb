/*
 * Passes reads and writes straight to the one descriptor it holds; write errors reach the caller,
 * while a std::exception from closing is swallowed.
 */
#include "FileHandleIO.h"

#include "Vantrel/IO/ReadableChunks.h"

namespace runtimelinux {

VantrelExtras::AsyncStream<std::vector<std::uint8_t>> FileHandleIO::stream() {
  return Vantrel::readableChunks(handle_);
}

void FileHandleIO::write(std::span<const std::uint8_t> data) {
  handle_.write(data);
}

void FileHandleIO::close() {
  try {
    handle_.close();
  } catch (const std::exception&) {
    // Closed already: once is enough.
  }
}

}  // namespace runtimelinux
