// A pseudo-terminal of a chosen width for the bar to draw on, with the
// controlling side read back byte for byte.
#pragma once

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "VantrelOS/Terminal.h"

class PseudoTerminal {
 public:
  explicit PseudoTerminal(std::uint16_t width)
      : pair_(VantrelOS::Terminal::create(VantrelOS::Terminal::Size(width, 30))) {
    // Fully raw, output processing included: the bytes arrive as written.
    termios raw{};
    ::tcgetattr(descriptor(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(descriptor(), TCSANOW, &raw);
  }
  ~PseudoTerminal() {
    ::close(pair_.child.handle().fileDescriptor());
    ::close(pair_.parent.handle().fileDescriptor());
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal side, where the bar writes.
  int descriptor() const { return pair_.child.handle().fileDescriptor(); }

  // Everything written so far, waiting until `expected` has arrived (or the
  // bound has passed) when it is given, else until output pauses briefly.
  std::string read(const std::string& expected = {},
                   std::chrono::milliseconds bound = std::chrono::milliseconds(10'000)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!expected.empty() && received_.find(expected) != std::string::npos) break;
      pollfd watched{pair_.parent.handle().fileDescriptor(), POLLIN, 0};
      const int timeout = expected.empty() ? 200 : 100;
      if (::poll(&watched, 1, timeout) <= 0) {
        if (expected.empty()) break;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(watched.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string all = std::move(received_);
    received_.clear();
    return all;
  }

 private:
  VantrelOS::Terminal::Pair pair_;
  std::string received_;
};
