#include "ContainerPersistence/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>

namespace ContainerPersistence {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string temporaryName(const std::filesystem::path& path) {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return "." + path.filename().string() + "." + text + ".tmp";
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  auto temporary = directory / temporaryName(path);
  {
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.get() < 0) fail(errno, temporary.string());
    std::size_t written = 0;
    int error = 0;
    while (written < content.size()) {
      ssize_t count = ::write(file.get(), content.data() + written, content.size() - written);
      if (count < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(count);
    }
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (error == 0 && file.close() != 0) error = errno;
    if (error != 0) {
      ::unlink(temporary.c_str());
      fail(error, temporary.string());
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail(error, path.string());
  }
  // The rename itself reaches the disk with the directory.
  Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
}

namespace detail {

std::string readWholeFile(const std::filesystem::path& file) {
  Descriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) fail(errno, file.string());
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
