// A host terminal as both ends of a guest process's standard streams: what
// is typed on it is the process's input, the process's output is written
// to it.
#pragma once

#include "Vantrel/ReaderStream.h"
#include "Vantrel/Writer.h"
#include "VantrelOS/Terminal.h"

namespace Vantrel {

class TerminalIO : public ReaderStream, public Writer {
 public:
  explicit TerminalIO(VantrelOS::Terminal terminal) : terminal_(std::move(terminal)) {}

  const VantrelOS::Terminal& terminal() const { return terminal_; }

  // The bytes read from the terminal, one chunk per readable moment; ends at
  // end of input (or when the terminal hangs up or fails). Reading stops when
  // the consumer lets go of the stream.
  VantrelExtras::AsyncStream<std::vector<std::uint8_t>> stream() override;
  // The platform's error passes on unchanged.
  void write(std::span<const std::uint8_t> data) override;
  // Closes the terminal's descriptor.
  void close() override;

 private:
  VantrelOS::Terminal terminal_;
};

}  // namespace Vantrel
