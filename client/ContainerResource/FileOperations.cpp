/*
 * Copies files, links and directory trees, and reads or replaces whole files, turning failures
 * into filesystem_error. A copy walks the tree and treats each entry by its type. A regular file
 * is first cloned; if that fails, its data ranges are located and copied one by one, in the kernel
 * or else through a buffer. An error on the way passes through copyFile, which removes its
 * unfinished target and throws it on.
 */
#include "ContainerResource/FileOperations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "VantrelOS/WholeFile.h"

namespace ContainerResource {

namespace fs = std::filesystem;

namespace {

using VantrelOS::UniqueDescriptor;

// The error number is a parameter so that callers hand over errno before building the exception
// can change it.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// Copies `length` bytes at `offset`, in kernel where it can.
void copyRange(int source, int target, off_t offset, off_t length, const fs::path& from, const fs::path& to) {
  // copy_file_range advances both offsets itself, so that path only lowers `length`; the buffered
  // path below moves them by hand.
  off_t in = offset;
  off_t out = offset;
  bool kernelCopy = true;
  std::vector<char> buffer;
  while (length > 0) {
    if (kernelCopy) {
      ssize_t copied = copy_file_range(source, &in, target, &out, static_cast<std::size_t>(length), 0);
      if (copied > 0) {
        length -= copied;
        continue;
      }
      if (copied == 0) fail("copy", from, to, EIO);  // the source shrank while it was copied
      if (errno == EINTR) continue;
      // These four codes mean that the in-kernel copy is not available for this pair of files. The
      // loop then goes on with the buffer from the current offsets, so nothing already copied is
      // repeated.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        fail("copy", from, to, errno);
      kernelCopy = false;
      buffer.resize(1 << 20);
    }
    // With 1,500,000 bytes left, the 1,048,576-byte buffer is filled once and the next chunk is
    // 451,424.
    std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    ssize_t got = pread(source, buffer.data(), chunk, in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("copy", from, to, errno);
    if (got == 0) fail("copy", from, to, EIO);
    // pwrite may take fewer bytes than offered, so the rest is offered again until the whole chunk
    // is out.
    for (ssize_t written = 0; written < got;) {
      ssize_t put = pwrite(target, buffer.data() + written, static_cast<std::size_t>(got - written), out);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("copy", from, to, errno);
      written += put;
      out += put;
    }
    in += got;
    length -= got;
  }
}

// The data of the file, range by range, leaving the holes unwritten.
void copyData(int source, int target, off_t size, const fs::path& from, const fs::path& to) {
  off_t position = 0;
  while (position < size) {
    // In a 12288-byte file with data only from 4096 to 8192, this finds 4096, the hole search
    // finds 8192, and 4096 bytes are copied. The next search gives ENXIO and ends the loop.
    off_t data = lseek(source, position, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      // The filesystem cannot report holes, so all that remains is copied as one range.
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        copyRange(source, target, position, size - position, from, to);
        break;
      }
      fail("copy", from, to, errno);
    }
    off_t hole = lseek(source, data, SEEK_HOLE);
    if (hole < 0) fail("copy", from, to, errno);
    // The file may have grown since its size was taken; the copy stops at the earlier size.
    if (hole > size) hole = size;
    copyRange(source, target, data, hole - data, from, to);
    position = hole;
  }
}

void copyFile(const fs::path& from, const fs::path& to, const struct stat& status) {
  UniqueDescriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!source.valid()) fail("copy", from, to, errno);
  // O_EXCL makes an existing target an error. The open also stands before the try block, so the
  // cleanup below removes only a file created here.
  UniqueDescriptor target(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777));
  if (!target.valid()) fail("copy", from, to, errno);
  try {
    if (ioctl(target.get(), FICLONE, source.get()) != 0) {
      copyData(source.get(), target.get(), status.st_size, from, to);
      // A hole at the end was never written, so the target may still be too short; this gives it
      // the full size.
      if (ftruncate(target.get(), status.st_size) != 0) fail("copy", from, to, errno);
    }
    // Released first so that the destructor does not close the descriptor a second time. A close
    // may report a late write error, which must also remove the target.
    if (::close(target.release()) != 0) fail("copy", from, to, errno);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

void copyLink(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::path target = fs::read_symlink(from, error);
  if (error) fail("copy", from, to, error.value());
  if (symlink(target.c_str(), to.c_str()) != 0) fail("copy", from, to, errno);
}

void copyTree(const fs::path& from, const fs::path& to) {
  struct stat status {};
  // lstat looks at a link itself, which keeps the copy from following links out of the tree or
  // round in circles.
  if (lstat(from.c_str(), &status) != 0) fail("copy", from, to, errno);
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
      copyFile(from, to, status);
      return;
    case S_IFLNK:
      copyLink(from, to);
      return;
    case S_IFDIR: {
      if (mkdir(to.c_str(), status.st_mode & 07777) != 0) fail("copy", from, to, errno);
      std::error_code error;
      // On an error the iterator becomes the end iterator, so only the check after the loop tells
      // a failed listing from a finished one.
      for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error))
        copyTree(it->path(), to / it->path().filename());
      if (error) fail("copy", from, to, error.value());
      return;
    }
    default:
      fail("copy", from, to, ENOTSUP);
  }
}

}  // namespace

void copyItem(const fs::path& from, const fs::path& to) {
  copyTree(from, to);
}

std::string readWholeFile(const fs::path& path) {
  try {
    return VantrelOS::readWholeFile(path);
  } catch (const std::system_error& error) {
    fail("read", path, error.code().value());
  }
}

void replaceFileContents(const fs::path& path, std::string_view bytes) {
  try {
    // 0666 is the most the file can get; the process's umask takes bits away.
    VantrelOS::replaceFileAtomically(path, bytes, {.mode = 0666});
  } catch (const VantrelOS::AtomicFileError& error) {
    fail("write", path, error.code().value());
  }
}

}  // namespace ContainerResource
