/*
 * Passes reading, writing and closing to the one terminal it holds, so close affects input and
 * output alike.
 */
#include "Vantrel/IO/TerminalIO.h"

#include "Vantrel/IO/ReadableChunks.h"

namespace Vantrel {

VantrelExtras::AsyncStream<std::vector<std::uint8_t>> TerminalIO::stream() {
  return readableChunks(terminal_.handle());
}

void TerminalIO::write(std::span<const std::uint8_t> data) {
  terminal_.handle().write(data);
}

void TerminalIO::close() {
  terminal_.close();
}

}  // namespace Vantrel
