/*
 * Reads a password from standard input and tidies it. A terminal gives one line, read while an
 * EchoOff object is alive; other input is read to its end. Both ways share readUpTo for the bytes,
 * then replace invalid UTF-8, then trim.
 */
#include "Tarnwick/Main/PasswordInput.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UTF8.h"

namespace Modes {

namespace {

// More than any password; what lies beyond is not read.
constexpr std::size_t passwordLimit = 64 * 1024;

// Echo off while the value lives, the saved settings back when it goes.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH also discards input typed before echo went off. active_ records whether there is a
    // change to undo.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::string readUpTo(bool stopAtLineEnd) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < passwordLimit) {
    // Asking for no more than the room left keeps the total within the limit: with 65000 bytes
    // held, the request is for 536.
    const auto count = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, passwordLimit - bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0)
      throw VantrelError(VantrelError::Code::internalError, "cannot read the password from standard input");
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
    if (stopAtLineEnd && bytes.find('\n') != std::string::npos) break;
  }
  return bytes;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  // Text of blanks alone ends here; substr would throw if given npos as its start.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string readPassword() {
  if (::isatty(STDIN_FILENO) == 1) {
    std::string line;
    {
      // The inner block ends quiet's life right after the read, also when readUpTo throws.
      const EchoOff quiet;
      line = readUpTo(true);
    }
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return trimmed(VantrelExtras::replacingInvalidUTF8(line));
  }
  return trimmed(VantrelExtras::replacingInvalidUTF8(readUpTo(false)));
}

}  // namespace Modes
