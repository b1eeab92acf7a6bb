// Vsock ports served by guest programs other than the endpoint's owner, as
// any program of a real guest may listen on a vsock port. Such a program
// binds the abstract Unix address of the port in the guest's network
// namespace (so only programs of the same sandbox reach it). The endpoint,
// finding no listener of its own for a port, connects there, answers the
// host "OK <n>" and passes the host's connection over as a descriptor; from
// then on the host and the program talk directly.
#pragma once

#include <cstdint>
#include <string>

#include "VantrelOS/UniqueDescriptor.h"

namespace vsock {

// The abstract address (its first byte NUL) of a guest program's port.
std::string guestProcessPortAddress(std::uint32_t port);

class GuestProcessListener {
 public:
  // Throws std::system_error: EADDRINUSE when another program serves the port.
  explicit GuestProcessListener(std::uint32_t port);

  std::uint32_t port() const { return port_; }
  // Blocks until the host connects to the port and returns that connection.
  // Throws std::system_error when the listening socket fails.
  VantrelOS::UniqueDescriptor accept();

 private:
  std::uint32_t port_;
  VantrelOS::UniqueDescriptor listening_;
};

// The endpoint's side: hands `connection`, a host connection asking for
// `port`, to the guest program serving it, after writing `answer` ("OK <n>\n")
// to the host. False, with nothing written, when no program serves the port.
bool handOverToGuestProcess(VantrelOS::UniqueDescriptor connection, std::uint32_t port,
                            const std::string& answer);

}  // namespace vsock
