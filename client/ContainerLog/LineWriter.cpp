/*
 * Repeats write(2) until the line is used up.
 */
#include "ContainerLog/LineWriter.h"

#include <unistd.h>

#include <cerrno>

namespace ContainerLog {

void writeLine(int descriptor, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(descriptor, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    // Errors other than an interruption end the loop, and so does 0, which would otherwise repeat
    // forever.
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace ContainerLog
