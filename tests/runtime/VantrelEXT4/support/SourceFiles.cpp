/*
 * Produces repeatable file contents and puts files, modes and extended attributes in place,
 * throwing when an attribute cannot be set.
 */
#include "SourceFiles.h"

#include <sys/xattr.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "TestSupport.h"

namespace ext4test {

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Keeps the low 8 bits of each output; the standard fixes this generator's sequence for a given
  // seed.
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
  testsupport::writeFile(path, bytes);
  // Set after writing, so the umask does not reduce the mode and a read-only mode does not block
  // the write.
  std::filesystem::permissions(path, mode);
}

void setXattr(const std::filesystem::path& path, const std::string& name, const std::string& value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    throw std::system_error(errno, std::generic_category(), "lsetxattr " + name + " on " + path.string());
}

}  // namespace ext4test
