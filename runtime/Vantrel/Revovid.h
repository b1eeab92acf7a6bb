// The host's client of the guest agent ("/sbin/revovid", the guest's first
// process), over one connection to its vsock port: gRPC over HTTP/2 in the
// clear. Copies share the connection. Only the calls the VM layer makes are
// here: setting the clock and enabling the x86-64 translator.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>

#include "Vantrel/VirtualMachineAgent.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/Linux/Binfmt.h"

namespace Vantrel {

// A call that ended with a gRPC status other than OK.
class GRPCCallError : public std::exception {
 public:
  GRPCCallError(int code, std::string message);
  // The gRPC status code (NOT_FOUND is 5, DEADLINE_EXCEEDED 4, UNAVAILABLE 14, ...).
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string message_;
  std::string text_;
};

class Revovid : public VirtualMachineAgent {
 public:
  // The guest vsock port the agent listens on.
  static constexpr std::uint32_t port = 1024;

  // Takes a handle on a stream socket connected to the agent; the client
  // owns its descriptor from now on. Throws std::system_error when the
  // descriptor is not a connected stream socket.
  explicit Revovid(const VantrelOS::FileHandle& connection);

  // Waits for the calls in flight, then ends the connection. When the
  // connection had already ended from the agent's side (the agent hung up or
  // reset it), that failure is reported as GRPCCallError UNAVAILABLE after
  // the connection is released. Later calls fail with UNAVAILABLE; a second
  // close() ends with the result of the first.
  void close() override;

  // Each sends one request and waits for the answer; GRPCCallError when the
  // call fails. A stop request cancels the call in flight (CANCELLED).
  void setTime(std::int64_t sec, std::int32_t usec, std::stop_token stop = {});
  void mount(const VantrelOCI::Mount& mount);
  void setupEmulator(const std::string& binaryPath, const VantrelOS::Binfmt::Entry& configuration);
  // Mounts the "rosetta" share at "/run/rosetta" and registers
  // "/run/rosetta/rosetta" for x86-64 programs.
  void enableRosetta();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Vantrel
