// Opens arbitrary bytes as an ext4 image (superblock, group descriptors,
// inodes, extent trees, directory blocks, attribute areas) and uses all the
// reader offers on it. Every input must end in a result or in one of the
// reader's errors: any other exception, a read outside a buffer, a loop
// without end or a runaway allocation is a finding.
//
// The input is the start of the image; the rest, up to 4 MiB, reads as
// zeros, so that seeds can be images cut after their last used block.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>

#include "VantrelArchive/ArchiveError.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/Reader.h"
#include "VantrelEXT4/Xattrs.h"

namespace {

using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;

constexpr off_t imageSize = 4 << 20;
// Bounds on the work of one input, not on what the reader may do.
constexpr std::size_t nodesVisited = 200;
constexpr std::uint64_t exportedBytes = 1 << 20;

int imageFile() {
  static const int fd = ::memfd_create("ext4-reader-fuzz", MFD_CLOEXEC);
  return fd;
}

void use(EXT4Reader& reader) {
  std::uint64_t regularBytes = 0;
  std::deque<std::pair<Ptr<FileTreeNode>, std::string>> queue{{reader.tree().root, ""}};
  for (std::size_t visited = 0; !queue.empty() && visited < nodesVisited; ++visited) {
    const auto [node, path] = queue.front();
    queue.pop_front();
    for (const auto& [name, child] : node->childrenByName) queue.emplace_back(child, path + "/" + name);
    const Inode inode = reader.getInode(node->inode);
    try {
      reader.getExtents(node->inode);
      reader.exists(path);
      reader.stat(path, false);
      if (inode.isDirectory()) {
        reader.listDirectory(path);
        reader.resolvePath(path + "/../.", true, EXT4Reader::defaultMaxSymlinks);
      } else if (inode.isRegularFile()) {
        regularBytes += inode.size();
        reader.readFile(path, 0, 64 << 10);
        std::uint8_t buffer[5000];
        reader.readFile(path, buffer, 3000);
      } else if (inode.isSymbolicLink()) {
        reader.resolvePath(path + "/x", true, EXT4Reader::defaultMaxSymlinks);
      }
    } catch (const PathIOError&) {
    } catch (const Error&) {
    }
  }
  for (const auto& [path, number] : reader.hardlinks()) reader.exists(path, false);
  if (regularBytes <= exportedBytes) reader.exportArchive("/dev/null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = imageFile();
  if (fd < 0 || size > static_cast<std::size_t>(imageSize)) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ::ftruncate(fd, imageSize) != 0)
    return 0;
  try {
    EXT4Reader reader("/proc/self/fd/" + std::to_string(fd));
    use(reader);
  } catch (const Error&) {
  } catch (const PathIOError&) {
  } catch (const FileXattrsState::Error&) {
  } catch (const VantrelArchive::ArchiveError&) {
  } catch (const VantrelArchive::LibArchiveError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
