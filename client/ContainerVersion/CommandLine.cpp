#include "ContainerVersion/CommandLine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ContainerVersion {

std::filesystem::path CommandLine::executablePath() {
  // readlink does not report the length it needs, so grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      std::fputs("Fatal error: unexpected: failed to get executable path\n", stderr);
      std::abort();
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
}

}  // namespace ContainerVersion
