/*
 * Wraps the termios and window-size calls on one descriptor. Each mode change reads the current
 * attributes, alters some flags and writes them back, so changes add up until reset() puts the
 * saved initial state back. That state exists only if it was captured at construction; without it,
 * reset() and tryReset() do nothing. Failures throw a POSIX error, except in tryReset().
 */
#include "VantrelOS/Terminal.h"

#include <pty.h>
#include <unistd.h>

#include <system_error>

#include "VantrelOS/POSIXError.h"

namespace VantrelOS {

namespace {

termios readAttributes(int fd) {
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) throwPOSIXError();
  return attributes;
}

}  // namespace

Terminal::Terminal(FileHandle handle, std::optional<termios> initState)
    : initState_(initState), handle_(std::move(handle)) {}

// The attributes are read while the arguments are built, so a descriptor that is no terminal
// throws before a Terminal exists.
Terminal::Terminal(int descriptor, bool setInitState)
    : Terminal(FileHandle(descriptor, false),
               setInitState ? std::optional<termios>(readAttributes(descriptor)) : std::nullopt) {}

Terminal Terminal::current() {
  // With standard error first, a program whose output and input are both redirected can still find
  // its terminal.
  for (const int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    termios attributes{};
    // One call both tests for a terminal and captures the state that reset() will restore.
    if (::tcgetattr(fd, &attributes) == 0) return Terminal(FileHandle(fd, false), attributes);
  }
  throw Error::notAPty();
}

Terminal::Pair Terminal::create(std::optional<Size> initialSize) {
  // Size takes width before height, so the default is 120 columns and 40 rows, while winsize
  // itself stores rows first.
  winsize size = initialSize ? initialSize->size : Size(120, 40).size;
  int parent = -1;
  int child = -1;
  if (::openpty(&parent, &child, nullptr, nullptr, &size) != 0) throwPOSIXError();
  // Neither side carries an initial state, so reset() on them has no effect.
  return Pair{Terminal(FileHandle(parent, false), std::nullopt),
              Terminal(FileHandle(child, false), std::nullopt)};
}

termios Terminal::attributes() const {
  return readAttributes(descriptor());
}

void Terminal::apply(const termios& attributes) const {
  // TCSANOW applies the change at once, without waiting for pending output or discarding unread
  // input.
  if (::tcsetattr(descriptor(), TCSANOW, &attributes) != 0) throwPOSIXError();
}

Terminal::Size Terminal::size() const {
  winsize raw{};
  if (::ioctl(descriptor(), TIOCGWINSZ, &raw) != 0) throwPOSIXError();
  return Size(raw);
}

void Terminal::resize(const Size& size) const {
  if (::ioctl(descriptor(), TIOCSWINSZ, &size.size) != 0) throwPOSIXError();
}

void Terminal::resize(std::uint16_t width, std::uint16_t height) const {
  // The pixel fields of the winsize become zero here, whereas resizing from another Terminal
  // copies them along.
  resize(Size(width, height));
}

void Terminal::resize(const Terminal& from) const {
  resize(from.size());
}

// Start from the current attributes, since cfmakeraw edits only certain flags and leaves the rest,
// such as the line speed, as it finds them.
void Terminal::setraw() const {
  termios raw = attributes();
  ::cfmakeraw(&raw);
  // Output processing stays on so that "\n" still starts a new line.
  raw.c_oflag |= OPOST;
  apply(raw);
}

void Terminal::disableEcho() const {
  termios changed = attributes();
  // Clears the one bit and keeps the other local flags, so line editing and signal keys work as
  // before.
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  apply(changed);
}

void Terminal::enableEcho() const {
  // The mirror of disableEcho(): turns ECHO back on and changes nothing else.
  termios changed = attributes();
  changed.c_lflag |= ECHO;
  apply(changed);
}

void Terminal::reset() const {
  if (initState_) apply(*initState_);
}

void Terminal::tryReset() const noexcept {
  // The result is ignored and nothing is thrown, which suits cleanup paths; use reset() where a
  // failure must be seen.
  if (initState_) ::tcsetattr(descriptor(), TCSANOW, &*initState_);
}

void Terminal::write(std::span<const std::uint8_t> bytes) const {
  handle_.write(bytes);
}

void Terminal::close() const {
  handle_.close();
}

}  // namespace VantrelOS
