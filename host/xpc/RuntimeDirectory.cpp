/*
 * Maps a service name to its socket path: the name is checked first, then joined to the runtime
 * directory, then the whole path is measured.
 */
#include "xpc/RuntimeDirectory.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace xpc {

std::filesystem::path runtimeDirectory(bool create) {
  if (const char* configured = std::getenv("XDG_RUNTIME_DIR"); configured && *configured)
    return std::filesystem::path(configured);

  const uid_t uid = ::geteuid();
  const std::filesystem::path path = "/tmp/narvo-" + std::to_string(uid);
  // EEXIST is accepted because the checks below decide whether the existing entry is usable.
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  struct stat status {};
  // lstat does not follow links, so a symbolic link fails the S_ISDIR test.
  if (::lstat(path.c_str(), &status) != 0)
    throw std::runtime_error("cannot use " + path.string() + ": " + std::strerror(errno));
  // Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
  if (!S_ISDIR(status.st_mode) || status.st_uid != uid || (status.st_mode & 077) != 0)
    throw std::runtime_error(path.string() + " is not a private directory of this user");
  return path;
}

std::filesystem::path serviceSocketPath(std::string_view serviceName, bool createDirectory) {
  if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
      serviceName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    throw std::invalid_argument("invalid service name");
  auto path = runtimeDirectory(createDirectory) / std::string(serviceName);
  // Equality fails too, leaving room for the terminating NUL.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    throw std::invalid_argument("service path too long");
  return path;
}

}  // namespace xpc
