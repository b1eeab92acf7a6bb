/*
 * Splits a guest path into a root and a part below it by its text alone, and touches the
 * filesystem when something is opened or made. Opening first gets a descriptor for the root, from
 * the running container if the registered opener supplies one, else from the directory on disk,
 * and then lets openat2 resolve the rest beneath it. The opener is process-wide state guarded by a
 * mutex.
 */
#include "GuestPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

namespace {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

constexpr std::string_view containerDirectory = "/run/container/";
constexpr std::string_view rootfsName = "/rootfs";

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The components of a path, without empty ones and ".".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size(), where substr still gives an empty part, so a trailing slash or
  // an empty path ends cleanly. "/a//./b" gives {"a", "b"}; ".." is kept for openat2 to resolve.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (!text.empty()) text += '/';
    text += parts[i];
  }
  // An empty range becomes "." because the kernel rejects an empty path with ENOENT.
  return text.empty() ? "." : text;
}

std::mutex openerMutex;
// The reference is to shared state, so hold openerMutex while using it.
ContainerRootOpener& containerRootOpener() {
  static ContainerRootOpener opener;
  return opener;
}

std::optional<VantrelOS::UniqueDescriptor> openContainerRoot(const std::string& container) {
  ContainerRootOpener opener;
  {
    // Copied under the lock and called after it is released, so a slow opener does not hold up
    // other paths and one that sets a new opener does not deadlock.
    std::lock_guard lock(openerMutex);
    opener = containerRootOpener();
  }
  return opener ? opener(container) : std::nullopt;
}

}  // namespace

void setContainerRootOpener(ContainerRootOpener opener) {
  std::lock_guard lock(openerMutex);
  containerRootOpener() = std::move(opener);
}

GuestPath::GuestPath(const std::string& path) {
  if (path.empty() || path.front() != '/')
    throw RPCError(StatusCode::invalidArgument, "not an absolute guest path: '" + path + "'");
  text_ = path;
  const auto parts = components(path);
  // "/run/container/<id>/rootfs" and below resolve within that root.
  if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "container" && parts[3] == "rootfs" &&
      parts[2] != "..") {
    // For "/run/container/c1/rootfs/etc/hosts" the root is "/run/container/c1/rootfs", the inside
    // "etc/hosts" and the container "c1". An id of ".." is not accepted as a container, since its
    // root would then lie outside the container directory.
    root_ = std::string(containerDirectory) + parts[2] + std::string(rootfsName);
    inside_ = joined(parts, 4, parts.size());
    container_ = parts[2];
  } else {
    root_ = "/";
    inside_ = joined(parts, 0, parts.size());
  }
}

GuestPath::GuestPath(std::string text, std::string root, std::string inside, std::string container)
    : text_(std::move(text)),
      root_(std::move(root)),
      inside_(std::move(inside)),
      container_(std::move(container)) {}

GuestPath GuestPath::parent() const {
  const auto parts = components(inside_);
  // Drops the last component: "etc/hosts" gives "etc", and "etc" gives ".", the root. The root and
  // container carry over, so the parent is resolved in the same place as the child.
  const std::string inside = parts.empty() ? "." : joined(parts, 0, parts.size() - 1);
  const std::string text =
      root_ == "/" ? "/" + (inside == "." ? "" : inside) : root_ + (inside == "." ? "" : "/" + inside);
  return GuestPath(text, root_, inside, container_);
}

std::string GuestPath::name() const {
  const auto parts = components(inside_);
  return parts.empty() ? std::string() : parts.back();
}

VantrelOS::UniqueDescriptor GuestPath::openRoot() const {
  // When the opener has nothing for this container, or none is set, this falls through to the
  // directory on disk.
  if (!container_.empty())
    if (auto running = openContainerRoot(container_)) return std::move(*running);
  VantrelOS::UniqueDescriptor root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) fail(errno, root_);
  return root;
}

VantrelOS::UniqueDescriptor GuestPath::open(int flags, mode_t mode) const {
  const auto root = openRoot();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a mode when nothing can be created, where plain open would ignore
  // it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Absolute links and ".." are taken relative to the root descriptor, and links of the kind found
  // in /proc/self/fd are refused, as they jump straight to an object without a path walk.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root.get(), inside_.c_str(), &how, sizeof how);
    if (fd >= 0) return VantrelOS::UniqueDescriptor(static_cast<int>(fd));
    // EAGAIN means a rename or mount elsewhere raced with resolving "..", so the kernel could not
    // vouch for the result; trying again is the expected answer.
    if (errno != EINTR && errno != EAGAIN) fail(errno, text_);
  }
}

void GuestPath::createDirectories(mode_t mode) const {
  auto current = openRoot();
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // Each step resolves within the root, so a link met on the way cannot
  // lead out of it.
  std::string walked;
  for (const auto& part : components(inside_)) {
    // For "a/b" this is "a", then "a/b": each directory is made inside `current` and then opened
    // by its whole path so far.
    walked += walked.empty() ? part : "/" + part;
    if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) fail(errno, text_);
    // Resolved from the root again, not from `current`: RESOLVE_IN_ROOT would take `current` as
    // the root, and an absolute link would then lead to the wrong directory. O_DIRECTORY also
    // turns an existing non-directory into ENOTDIR here.
    const auto root = openRoot();
    const long fd = ::syscall(SYS_openat2, root.get(), walked.c_str(), &how, sizeof how);
    if (fd < 0) fail(errno, text_);
    current.reset(static_cast<int>(fd));
  }
}

}  // namespace agent
