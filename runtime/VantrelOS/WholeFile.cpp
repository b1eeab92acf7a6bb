/*
 * Reads a file in pieces until read reports its end, so it does not depend on a stated size, which
 * is 0 for many files under /proc.
 */
#include "VantrelOS/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

std::string readWholeFile(const std::filesystem::path& path) {
  UniqueDescriptor file(Syscall::retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) throwPOSIXError();
  std::string content;
  char buffer[65536];
  for (;;) {
    // A short read is normal and just appends fewer bytes; only a count of 0 ends the loop.
    const ssize_t count = Syscall::retrying([&] { return ::read(file.get(), buffer, sizeof buffer); });
    if (count < 0) throwPOSIXError();
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace VantrelOS
