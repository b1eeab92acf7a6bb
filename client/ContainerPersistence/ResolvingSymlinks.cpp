/*
 * Asks the system's realpath for the canonical form of a path, so the path has to exist when the
 * call is made.
 */
#include "ContainerPersistence/ResolvingSymlinks.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace ContainerPersistence {

std::filesystem::path resolvingSymlinks(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw std::system_error(errno, std::generic_category(), path.string());
  return resolved.get();
}

}  // namespace ContainerPersistence
