/*
 * Connects a guest process's standard streams to the host's ports and, when a terminal is asked
 * for, opens a pseudo-terminal whose master side the agent keeps. The order of calls matters: the
 * constructor makes the connections, processDescriptors hands them out for the launch,
 * adoptTerminal may swap the terminal, and processStarted then drops the agent's spare copies and
 * starts the pumps. The methods defined here share the descriptors and pumps under one mutex.
 */
#include "ProcessStdio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "HostPorts.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using VantrelOS::UniqueDescriptor;

namespace {

// Takes the first device that opens; the error text describes the last path tried.
UniqueDescriptor openTerminalMaster() {
  for (const char* path : {"/dev/ptmx", "/dev/pts/ptmx"}) {
    UniqueDescriptor master(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.valid()) return master;
  }
  throw RPCError(StatusCode::unavailable, "no pseudo-terminals: " + std::generic_category().message(errno));
}

}  // namespace

ProcessStdio::ProcessStdio(const vsock::GuestEndpoint& endpoint, const Ports& ports, bool terminal,
                           std::optional<std::pair<std::uint16_t, std::uint16_t>> rowsAndColumns) {
  // Opened first because it stands in for each stream without a port.
  null_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_.valid()) throw RPCError(StatusCode::unavailable, "no /dev/null in the guest");
  if (ports.input) input_ = connectToHost(endpoint, *ports.input, connectLimit);
  if (ports.output) output_ = connectToHost(endpoint, *ports.output, connectLimit);
  if (ports.error) error_ = connectToHost(endpoint, *ports.error, connectLimit);
  if (!terminal) return;
  master_ = openTerminalMaster();
  // A new terminal starts locked, and its slave side cannot be opened until a zero is written
  // here.
  int unlock = 0;
  if (::ioctl(master_.get(), TIOCSPTLCK, &unlock) != 0)
    throw RPCError(StatusCode::unavailable,
                   "unlocking the terminal: " + std::generic_category().message(errno));
  // Opens the slave through the master itself, so no path under /dev/pts has to lead to it.
  slave_.reset(::ioctl(master_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_.valid())
    throw RPCError(StatusCode::unavailable,
                   "opening the terminal: " + std::generic_category().message(errno));
  if (rowsAndColumns) {
    winsize initial{};
    initial.ws_row = rowsAndColumns->first;
    initial.ws_col = rowsAndColumns->second;
    ::ioctl(master_.get(), TIOCSWINSZ, &initial);
  }
}

ProcessStdio::~ProcessStdio() = default;

std::array<int, 3> ProcessStdio::processDescriptors() const {
  std::lock_guard lock(mutex_);
  if (slave_.valid()) return {slave_.get(), slave_.get(), slave_.get()};
  return {input_.valid() ? input_.get() : null_.get(), output_.valid() ? output_.get() : null_.get(),
          error_.valid() ? error_.get() : null_.get()};
}

// Must come before processStarted, whose pumps are given the number of the master held at that
// time.
void ProcessStdio::adoptTerminal(UniqueDescriptor master) {
  std::lock_guard lock(mutex_);
  slave_.reset();
  master_ = std::move(master);
}

void ProcessStdio::processStarted() {
  std::lock_guard lock(mutex_);
  if (!master_.valid()) {
    // The process holds the connections; the host sees their end when it does.
    output_.reset();
    error_.reset();
    return;
  }
  // While the agent kept a slave open, the master would not report a hang-up after the process
  // ends.
  slave_.reset();
  if (input_.valid()) inputPump_ = std::make_unique<Pump>(input_.get(), master_.get());
  // Output nobody reads would stall the process once the terminal's buffer is full.
  outputPump_ = std::make_unique<Pump>(master_.get(), output_.valid() ? output_.get() : null_.get());
}

void ProcessStdio::closeInput() {
  std::lock_guard lock(mutex_);
  // Shutdown acts on the connection, not on one descriptor, so a process holding its own copy
  // reads the end too. That is why processStarted keeps the input open.
  if (input_.valid()) ::shutdown(input_.get(), SHUT_RD);
}

void ProcessStdio::resize(std::uint32_t rows, std::uint32_t columns) {
  std::lock_guard lock(mutex_);
  if (!master_.valid()) throw RPCError(StatusCode::failedPrecondition, "the process has no terminal");
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0)
    throw RPCError(StatusCode::internalError,
                   "resizing the terminal: " + std::generic_category().message(errno));
}

}  // namespace agent
