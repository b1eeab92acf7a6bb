#include "VantrelOS/File.h"

#include <cerrno>
#include <system_error>

namespace VantrelOS {

FileInfo File::info(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw Error(errno);
  return FileInfo(path, status);
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFDIR;
}

bool isSymlink(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFLNK;
}

std::filesystem::path resolvingSymlinksInPathWithPrivate(const std::filesystem::path& path) {
  // Like the platform call this resolves what exists and keeps the rest.
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) resolved = path;

  auto component = resolved.begin();
  if (component == resolved.end() || *component != "/") return resolved;
  ++component;
  if (component == resolved.end()) return resolved;
  const std::filesystem::path top = *component;
  if (top != "tmp" && top != "var" && top != "etc") return resolved;
  // Only a host that keeps these directories under /private names them so;
  // elsewhere (Linux) "/private/tmp" would name nothing.
  if (!isDirectory(std::filesystem::path("/private") / top)) return resolved;

  std::filesystem::path withPrivate("/private");
  for (; component != resolved.end(); ++component) withPrivate /= *component;
  return withPrivate;
}

}  // namespace VantrelOS
