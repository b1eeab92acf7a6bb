/*
 * Creates, removes and lists directory trees relative to an open directory descriptor, and turns
 * descriptors and relative paths into absolute paths. The tree operations go down one component at
 * a time, opening each level with openat from its parent's descriptor and refusing symlinks, so a
 * link inside the tree is never followed to a place outside it. mkdir calls on unlinkRecursive to
 * clear whatever occupies a name it needs as a directory. Failed system calls in the tree
 * operations are thrown as an Error that pairs a step text with errno.
 */
#include "VantrelOS/FileDescriptorOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

namespace {

constexpr const char* kMkdirCreate = "directory creation during file descriptor mkdir";
constexpr const char* kMkdirOpen = "directory open during file descriptor mkdir";
constexpr const char* kUnlinkOpen = "directory open during file descriptor unlink";
constexpr const char* kUnlinkOpendir = "directory opendir during file descriptor unlink";
constexpr const char* kUnlinkEntry = "directory entry processing during file descriptor unlink";
constexpr const char* kUnlinkRemoveDir = "directory removal during file descriptor unlink";
constexpr const char* kUnlinkRemoveFile = "file removal during file descriptor unlink";
constexpr const char* kEnumerateDup = "dup during file descriptor enumerate";
constexpr const char* kEnumerateFdopendir = "fdopendir during file descriptor enumerate";
constexpr const char* kEnumerateOpenat = "openat during file descriptor enumerate";

// A directory stream that owns its descriptor and closes both.
class ScopedDirectoryStream {
 public:
  // Takes over the stream; closedir also closes the descriptor beneath it, so no other owner may
  // still hold that descriptor.
  explicit ScopedDirectoryStream(DIR* stream) : stream_(stream) {}
  ~ScopedDirectoryStream() {
    if (stream_) ::closedir(stream_);
  }
  ScopedDirectoryStream(const ScopedDirectoryStream&) = delete;
  ScopedDirectoryStream& operator=(const ScopedDirectoryStream&) = delete;
  DIR* get() const { return stream_; }

 private:
  DIR* stream_;
};

// O_NOFOLLOW together with O_DIRECTORY makes the open fail for a symlink or a plain file, which
// callers rely on to notice them. Returns -1 with errno set on failure; an interrupted open is
// retried.
int openDirectoryNoFollow(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A slash would let one name reach through several levels, and an embedded null would cut it short
// in system calls. "." and ".." pass this test, so callers handle them separately.
bool isValidComponent(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The components of a path without its root: "/a//b/" gives a, b.
std::vector<std::string> componentsOf(const std::filesystem::path& path) {
  std::vector<std::string> components;
  for (const auto& element : path.relative_path()) {
    std::string name = element.string();
    // A trailing slash yields an empty last element, which is dropped here.
    if (!name.empty()) components.push_back(std::move(name));
  }
  return components;
}

// Opens or creates components[index] under current, then recurses with the new descriptor as
// parent. For "a/b", a is opened or made first, then b inside it, and completion receives b's
// descriptor. That descriptor is closed when this level returns or throws, so completion must not
// keep it.
void mkdirLevel(int current, const std::vector<std::string>& components, std::size_t index,
                mode_t permissions, bool makeIntermediates, const std::function<void(int)>& completion) {
  const char* name = components[index].c_str();
  const bool isLast = index + 1 == components.size();
  int fd = openDirectoryNoFollow(current, name);
  if (fd < 0) {
    // Saved at once because later calls may overwrite errno.
    const int openError = errno;
    // Without makeIntermediates only the last component may be created or replaced; a parent that
    // cannot be opened ends the call before anything is changed.
    if (!makeIntermediates && !isLast) throw FileDescriptorOps::Error::invalidPathComponent();
    // The name exists but did not open as a directory, for instance a file or a symlink, so it is
    // removed to make room for mkdirat.
    if (openError != ENOENT) FileDescriptorOps::unlinkRecursive(current, components[index]);
    if (::mkdirat(current, name, permissions) != 0)
      throw FileDescriptorOps::Error::systemError(kMkdirCreate, errno);
    fd = openDirectoryNoFollow(current, name);
    if (fd < 0) throw FileDescriptorOps::Error::systemError(kMkdirOpen, errno);
  }
  UniqueDescriptor level(fd);
  if (isLast) {
    completion(level.get());
  } else {
    mkdirLevel(level.get(), components, index + 1, permissions, makeIntermediates, completion);
  }
}

FileDescriptorOps::EntryType entryType(int parent, const dirent& entry) {
  using EntryType = FileDescriptorOps::EntryType;
  switch (entry.d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular;
    case DT_LNK:
      return EntryType::symlink;
    // Some filesystems do not fill in d_type, so the type is looked up, without following a
    // symlink. An entry whose lookup fails counts as other.
    case DT_UNKNOWN: {
      struct stat status;
      if (::fstatat(parent, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
      if (S_ISDIR(status.st_mode)) return EntryType::directory;
      if (S_ISREG(status.st_mode)) return EntryType::regular;
      if (S_ISLNK(status.st_mode)) return EntryType::symlink;
      return EntryType::other;
    }
    default:
      return EntryType::other;
  }
}

// Reports each entry before descending into it, so body sees "a" before "a/b". Paths are relative
// to the directory where the enumeration began, built up through prefix.
void enumerateLevel(
    int dir, const std::filesystem::path& prefix,
    const std::function<void(const std::filesystem::path&, FileDescriptorOps::EntryType)>& body) {
  // closedir will close the descriptor the stream uses, so the stream gets a duplicate and the
  // caller's dir stays open.
  UniqueDescriptor duplicate(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) throw FileDescriptorOps::Error::systemError(kEnumerateDup, errno);
  DIR* stream = ::fdopendir(duplicate.get());
  if (stream == nullptr) throw FileDescriptorOps::Error::systemError(kEnumerateFdopendir, errno);
  // From here the stream owns the descriptor; without the release it would be closed twice. Had
  // fdopendir failed, duplicate would still have closed it.
  duplicate.release();
  ScopedDirectoryStream directory(stream);
  // The duplicate shares its offset with `dir`: start from the beginning.
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !isValidComponent(name)) continue;
    const auto path = prefix.empty() ? std::filesystem::path(name) : prefix / name;
    const auto type = entryType(::dirfd(stream), *entry);
    body(path, type);
    if (type == FileDescriptorOps::EntryType::directory) {
      // Opened relative to the stream's own directory rather than by full path; if the entry has
      // become a symlink since it was read, the open fails and the enumeration throws.
      int child = openDirectoryNoFollow(::dirfd(stream), entry->d_name);
      if (child < 0) throw FileDescriptorOps::Error::systemError(kEnumerateOpenat, errno);
      UniqueDescriptor childDescriptor(child);
      enumerateLevel(childDescriptor.get(), path, body);
    }
  }
}

}  // namespace

FileDescriptorOps::Error::Error(Kind kind, std::string step, int errorNumber)
    : kind_(kind), step_(std::move(step)), errorNumber_(errorNumber) {
  // Built in the body because description() reads the members initialised above. A system error
  // reads like "dup during file descriptor enumerate returned error: 24".
  text_ = description();
}

std::string FileDescriptorOps::Error::description() const {
  switch (kind_) {
    case Kind::systemError:
      return step_ + " returned error: " + std::to_string(errorNumber_);
    case Kind::invalidRelativePath:
      return "invalid relative path supplied to file descriptor operation";
    case Kind::invalidPathComponent:
      return "an intermediate path component is missing or is not a directory";
    case Kind::cannotFollowSymlink:
      return "cannot follow a symlink in a file descriptor operation";
  }
  return {};
}

void FileDescriptorOps::mkdir(int dir, const std::filesystem::path& relativePath,
                              std::optional<mode_t> permissions, bool makeIntermediates,
                              const std::function<void(int)>& completion) {
  // All components are checked for ".." before the first directory is made, so a rejected path
  // leaves nothing behind. A leading slash is dropped, so "/a" means a under dir.
  const auto components = componentsOf(relativePath);
  for (const auto& component : components) {
    if (component == "..") throw Error::invalidRelativePath();
  }
  // An empty path or "/" names dir itself, which goes to completion without being created or
  // closed here.
  if (components.empty()) {
    completion(dir);
    return;
  }
  mkdirLevel(dir, components, 0, permissions.value_or(0755), makeIntermediates, completion);
}

// Tries a plain unlink first, which settles files and symlinks, and treats a missing entry as
// success. Only when that reports a directory does it empty it depth first and then remove it.
void FileDescriptorOps::unlinkRecursive(int dir, const std::string& filename) {
  if (!isValidComponent(filename)) throw Error::invalidRelativePath();
  if (filename == "." || filename == "..") return;
  if (::unlinkat(dir, filename.c_str(), 0) == 0 || errno == ENOENT) return;
  // Linux reports EISDIR for unlinking a directory, while POSIX names EPERM; any other error is
  // final.
  if (errno != EPERM && errno != EISDIR) throw Error::systemError(kUnlinkRemoveFile, errno);

  int fd = openDirectoryNoFollow(dir, filename.c_str());
  if (fd < 0) throw Error::systemError(kUnlinkOpen, errno);
  UniqueDescriptor directory(fd);
  {
    // The stream takes the duplicate, leaving directory open as the parent for the recursive
    // removals.
    UniqueDescriptor duplicate(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
    DIR* stream = duplicate.valid() ? ::fdopendir(duplicate.get()) : nullptr;
    if (stream == nullptr) throw Error::systemError(kUnlinkOpendir, errno);
    duplicate.release();
    ScopedDirectoryStream entries(stream);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!isValidComponent(name)) throw Error::systemError(kUnlinkEntry, EINVAL);
      unlinkRecursive(directory.get(), name);
    }
  }
  // Runs after the loop has emptied the directory, since AT_REMOVEDIR fails on one that still has
  // entries.
  if (::unlinkat(dir, filename.c_str(), AT_REMOVEDIR) != 0) throw Error::systemError(kUnlinkRemoveDir, errno);
}

void FileDescriptorOps::enumerate(int dir,
                                  const std::function<void(const std::filesystem::path&, EntryType)>& body) {
  enumerateLevel(dir, {}, body);
}

std::filesystem::path FileDescriptorOps::getCanonicalPath(int fd) {
  // Linux has no F_GETPATH; the kernel reports the same through /proc.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  // A descriptor that is not open has no entry under /proc/self/fd, so ENOENT is reported as
  // EBADF.
  if (length < 0) throw std::system_error(errno == ENOENT ? EBADF : errno, std::generic_category());
  // readlink does not null-terminate, so the length it returned bounds the string.
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

// Works on the text alone, without resolving symlinks: "../x" in "/a/b" gives "/a/x". An absolute
// path is returned as given, not normalised.
std::filesystem::path FilePathOps::absolutePath(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  auto normal = (std::filesystem::current_path() / path).lexically_normal();
  // "a/" normalises to "/cwd/a/": a trailing separator names no extra component.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace VantrelOS
