/*
 * Turns a dotted sysctl name into a path below /proc/sys, reads that file and parses its text as
 * one signed 64-bit decimal. Name, open, read and parse come in that order, and the first to fail
 * throws a POSIX error.
 */
#include "VantrelOS/Sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "VantrelOS/POSIXError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

namespace {

// "kernel.pid_max" -> "/proc/sys/kernel/pid_max". Empty pieces and pieces
// holding '/' are refused, so the path stays below /proc/sys (a piece cannot
// be "." or ".." since dots separate the pieces).
std::string procPath(const std::string& name) {
  std::string path = "/proc/sys";
  std::string_view rest(name);
  if (rest.empty()) throwPOSIXError(EINVAL);
  while (true) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // A leading, trailing or doubled dot gives an empty piece: "kernel." yields "kernel" and then
    // "", which throws EINVAL.
    if (piece.empty() || piece.find('/') != std::string_view::npos) throwPOSIXError(EINVAL);
    path += '/';
    path += piece;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return path;
}

}  // namespace

std::int64_t Sysctl::byName(const std::string& name) {
  const std::string path = procPath(name);
  const UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) throwPOSIXError();
  // Ample for one integer: a 64-bit value takes at most 20 characters, plus the newline.
  char buffer[64];
  ssize_t count;
  do {
    count = ::read(file.get(), buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  if (count < 0) throwPOSIXError();

  std::string_view text(buffer, static_cast<std::size_t>(count));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up. "32768\n" is trimmed to "32768" and accepted, while a file
  // with several numbers, such as "4096 87380", stops at the space and throws EINVAL.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) throwPOSIXError(EINVAL);
  return value;
}

}  // namespace VantrelOS
