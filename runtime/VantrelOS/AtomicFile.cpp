#include "VantrelOS/AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "VantrelOS/Syscall.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

namespace {

// Sixteen random hexadecimal digits; the name only has to be unlikely to
// meet another writer's, O_EXCL catches the rest.
std::string randomSuffix() {
  std::uint64_t value = 0;
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the counter below still makes names differ
    got += static_cast<std::size_t>(n);
  }
  static thread_local std::uint64_t counter = 0;
  value ^= ++counter * 0x9e3779b97f4a7c15ULL;
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (auto& c : text) {
    c = digits[value & 0xf];
    value >>= 4;
  }
  return text;
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicFileOptions& options) {
  using Step = AtomicFileError::Step;
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  std::filesystem::path temporary;
  UniqueDescriptor file;
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    temporary = directory / ("." + path.filename().string() + "." + randomSuffix());
    file.reset(Syscall::retrying(
        [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode); }));
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) throw AtomicFileError(Step::create, errno, temporary);

  auto fail = [&](Step step, int code) {
    file.reset();
    ::unlink(temporary.c_str());
    throw AtomicFileError(step, code, temporary);
  };
  if (options.exactMode && ::fchmod(file.get(), options.mode) != 0) fail(Step::create, errno);
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = Syscall::retrying(
        [&] { return ::write(file.get(), bytes.data() + written, bytes.size() - written); });
    if (n < 0) fail(Step::write, errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) fail(Step::flush, errno);
  // Linux frees the descriptor even when close reports EINTR.
  if (::close(file.release()) != 0 && errno != EINTR) fail(Step::close, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(Step::rename, errno);

  if (options.syncDirectory) {
    // Best effort: the new content is already in place.
    UniqueDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) ::fsync(parent.get());
  }
}

}  // namespace VantrelOS
