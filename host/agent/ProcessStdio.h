// A guest process's standard streams: the connections to the host's vsock
// ports, made when the process is created and before it starts. Without a
// terminal the connections themselves become the process's descriptors; with
// one, the process gets the terminal and the agent pumps between the
// terminal and the connections.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Pump.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "vsock/GuestEndpoint.h"

namespace agent {

class ProcessStdio {
 public:
  struct Ports {
    std::optional<std::uint32_t> input;
    std::optional<std::uint32_t> output;
    std::optional<std::uint32_t> error;
  };

  // Connects every given port (each within the connect limit). With a
  // terminal, opens a pseudo-terminal of the given size. Throws RPCError.
  ProcessStdio(const vsock::GuestEndpoint& endpoint, const Ports& ports, bool terminal,
               std::optional<std::pair<std::uint16_t, std::uint16_t>> rowsAndColumns);
  ~ProcessStdio();
  ProcessStdio(const ProcessStdio&) = delete;
  ProcessStdio& operator=(const ProcessStdio&) = delete;

  static constexpr auto connectLimit = std::chrono::seconds(30);

  bool terminal() const { return master_.valid(); }
  // Descriptors 0, 1 and 2 of the process.
  std::array<int, 3> processDescriptors() const;
  // A terminal made elsewhere (by an OCI runtime) takes the place of ours.
  void adoptTerminal(VantrelOS::UniqueDescriptor master);

  // The process holds its descriptors now: the agent lets go of the ones
  // only the process should hold and starts the terminal's pumps.
  void processStarted();
  // The process reads the end of its input from now on.
  void closeInput();
  // Throws RPCError(failedPrecondition) without a terminal.
  void resize(std::uint32_t rows, std::uint32_t columns);

 private:
  mutable std::mutex mutex_;
  VantrelOS::UniqueDescriptor input_;
  VantrelOS::UniqueDescriptor output_;
  VantrelOS::UniqueDescriptor error_;
  VantrelOS::UniqueDescriptor null_;
  VantrelOS::UniqueDescriptor master_;
  VantrelOS::UniqueDescriptor slave_;
  // Declared after the descriptors: the pumps stop before those close.
  std::unique_ptr<Pump> inputPump_;
  std::unique_ptr<Pump> outputPump_;
};

}  // namespace agent
