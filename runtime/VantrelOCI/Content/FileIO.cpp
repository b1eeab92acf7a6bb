#include "VantrelOCI/Content/FileIO.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>

#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelOCI {

using VantrelOS::Syscall;

UniqueFD& UniqueFD::operator=(UniqueFD&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFD::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UniqueFD::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) VantrelOS::throwPOSIXError();
}

std::vector<std::uint8_t> readUpTo(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  constexpr std::uint64_t chunk = 1 << 16;
  while (bytes.size() < limit) {
    const std::size_t offset = bytes.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - offset));
    bytes.resize(offset + want);
    const ssize_t n = Syscall::retrying([&] { return ::read(fd, bytes.data() + offset, want); });
    if (n < 0) VantrelOS::throwPOSIXError();
    bytes.resize(offset + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = Syscall::retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) VantrelOS::throwPOSIXError();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        unsigned mode) {
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + randomUUIDText());
  UniqueFD fd(Syscall::retrying([&] {
    return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  }));
  if (!fd.valid()) VantrelOS::throwPOSIXError();
  try {
    writeAll(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) VantrelOS::throwPOSIXError();
    fd.close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) VantrelOS::throwPOSIXError();
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  VantrelOS::throwPOSIXError();
}

std::string randomUUIDText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace VantrelOCI
