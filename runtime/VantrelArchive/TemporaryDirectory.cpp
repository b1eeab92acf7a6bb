/*
 * Builds a name pattern below a unique parent directory and lets mkdtemp make the final directory.
 */
#include "VantrelArchive/TemporaryDirectory.h"

#include <stdlib.h>

#include <vector>

#include "VantrelExtras/UniqueTemporaryDirectory.h"

namespace VantrelArchive {

std::optional<std::filesystem::path> createTemporaryDirectory(const std::string& baseName) {
  std::string pattern;
  try {
    const auto parent = VantrelExtras::uniqueTemporaryDirectory(true);
    pattern = std::filesystem::absolute(parent / (baseName + ".XXXXXX")).string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(buffer.data());
}

}  // namespace VantrelArchive
