/*
 * Creates a pipe and hands both descriptors to file handles, which then do the closing.
 */
#include "VantrelOS/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <system_error>

#include "VantrelOS/POSIXError.h"

namespace VantrelOS {

namespace {

std::array<int, 2> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) throwPOSIXError();
  return fds;
}

void setCloexecFlag(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // The flags are read first so that setting this one keeps the others.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) throwPOSIXError();
}

}  // namespace

// Delegates so that pipe() runs once, before either handle is built.
Pipe::Pipe() : Pipe(makePipe()) {}

Pipe::Pipe(std::array<int, 2> fds) : reading_(fds[0], true), writing_(fds[1], true) {}

void Pipe::close() const {
  std::optional<std::system_error> readingFailure;
  // Caught for now, so that a failure here does not leave the writing end open.
  try {
    reading_.close();
  } catch (const std::system_error& error) {
    readingFailure = error;
  }
  writing_.close();
  if (readingFailure) throw *readingFailure;
}

void Pipe::setCloexec() const {
  setCloexecFlag(writing_.fileDescriptor());
  setCloexecFlag(reading_.fileDescriptor());
}

}  // namespace VantrelOS
