/*
 * Resolves directories by trying an environment variable first and a conventional place second.
 * Only the private runtime directory is also created and checked, and the resource directory
 * follows from the executable's location instead.
 */
#include "Tarnwick/Backend/ApplicationPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "ContainerVersion/CommandLine.h"

namespace ApplicationPaths {

namespace {

// Unset, empty and relative values all count as absent; an empty string begins with its
// terminator, not a slash.
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path home() {
  if (const char* value = std::getenv("HOME"); value && *value) return value;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::filesystem::path dataHome() {
  return absoluteVariable("XDG_DATA_HOME").value_or(home() / ".local" / "share");
}

std::filesystem::path configHome() {
  return absoluteVariable("XDG_CONFIG_HOME").value_or(home() / ".config");
}

std::filesystem::path temporaryDirectory() {
  return absoluteVariable("TMPDIR").value_or("/tmp");
}

std::filesystem::path privateRuntimeDirectory() {
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) return *runtime;
  const std::filesystem::path directory = "/tmp/narvo-" + std::to_string(::getuid());
  // An existing entry is no failure, as an earlier call may have made it; the checks below decide
  // whether it may be used.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + directory.string());
  struct stat status {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test
  // below.
  if (::lstat(directory.c_str(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + directory.string());
  // The mask 077 covers group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
    throw std::system_error(EPERM, std::generic_category(),
                            directory.string() + " is not a private directory of this user");
  return directory;
}

std::filesystem::path executablePath() {
  return ContainerVersion::CommandLine::executablePath();
}

std::filesystem::path resourceDirectory() {
  return executablePath().parent_path().parent_path() / "share" / "narvo";
}

}  // namespace ApplicationPaths
