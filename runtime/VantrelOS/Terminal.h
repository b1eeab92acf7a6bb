// One terminal device reached through a descriptor, with the attributes it
// had when the value was made, so that raw mode or echo changes can be undone.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "VantrelOS/FileHandle.h"

namespace VantrelOS {

class Terminal {
 public:
  struct Size {
    winsize size{};

    Size() = default;
    explicit Size(winsize raw) : size(raw) {}
    Size(std::uint16_t width, std::uint16_t height) : size{height, width, 0, 0} {}

    std::uint16_t width() const { return size.ws_col; }
    std::uint16_t height() const { return size.ws_row; }
  };

  class Error : public std::exception {
   public:
    enum class Kind { notAPty };
    static Error notAPty() { return Error(Kind::notAPty); }

    Kind kind() const { return kind_; }
    const char* description() const { return "the provided fd is not a pty"; }
    const char* what() const noexcept override { return description(); }
    friend bool operator==(const Error&, const Error&) { return true; }

   private:
    explicit Error(Kind kind) : kind_(kind) {}
    Kind kind_;
  };

  struct Pair;

  // With setInitState, reads the attributes first (POSIX error, ENOTTY when
  // the descriptor is no terminal). The descriptor stays the caller's.
  Terminal(int descriptor, bool setInitState);

  // The first of standard error, output and input that is a terminal;
  // Error::notAPty when none is.
  static Terminal current();

  // A new pseudo-terminal pair; 120 columns by 40 rows when no size is given.
  static Pair create(std::optional<Size> initialSize = std::nullopt);

  const std::optional<termios>& initState() const { return initState_; }
  const FileHandle& handle() const { return handle_; }

  Size size() const;
  void resize(const Size& size) const;
  void resize(std::uint16_t width, std::uint16_t height) const;
  void resize(const Terminal& from) const;

  void setraw() const;
  void disableEcho() const;
  void enableEcho() const;

  void reset() const;
  void tryReset() const noexcept;

  void write(std::span<const std::uint8_t> bytes) const;
  void close() const;

 private:
  Terminal(FileHandle handle, std::optional<termios> initState);
  int descriptor() const { return handle_.fileDescriptor(); }
  termios attributes() const;
  void apply(const termios& attributes) const;

  std::optional<termios> initState_;
  FileHandle handle_;
};

struct Terminal::Pair {
  Terminal parent;  // the controlling (master) side
  Terminal child;   // the terminal (slave) side
};

}  // namespace VantrelOS
