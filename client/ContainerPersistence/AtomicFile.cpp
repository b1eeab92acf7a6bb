#include "ContainerPersistence/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerPersistence {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  try {
    VantrelOS::replaceFileAtomically(path, content, {.mode = 0644, .syncDirectory = true});
  } catch (const VantrelOS::AtomicFileError& error) {
    const auto& named = error.step() == VantrelOS::AtomicFileError::Step::rename ? path : error.temporary();
    fail(error.code().value(), named.string());
  }
}

namespace detail {

std::string readWholeFile(const std::filesystem::path& file) {
  VantrelOS::UniqueDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) fail(errno, file.string());
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(input.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail(errno, file.string());
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace detail

}  // namespace ContainerPersistence
