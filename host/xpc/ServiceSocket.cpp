#include "xpc/ServiceSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "xpc/RuntimeDirectory.h"

namespace xpc {

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    throw std::runtime_error("service path " + path.string() + " too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

[[noreturn]] void failWithErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A socket file that is there: refused when it is no socket or someone
// still listens on it, removed when its listener is gone.
void clearStaleSocket(const std::filesystem::path& path, const sockaddr_un& address) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) return;
  if (!S_ISSOCK(existing.st_mode)) throw std::runtime_error(path.string() + " exists and is not a socket");
  VantrelOS::UniqueDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.valid() &&
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    throw std::runtime_error("service is already being served at " + path.string());
  ::unlink(path.c_str());
}

// What the launchd stand-in handed this process, read once.
struct HandedSockets {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> byName;

  HandedSockets() {
    const char* value = std::getenv(handedSocketsVariable);
    if (!value) return;
    std::string_view rest(value);
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto colon = entry.find(':');
      if (colon == std::string_view::npos) continue;
      int fd = -1;
      const auto [last, error] = std::from_chars(entry.data(), entry.data() + colon, fd);
      if (error != std::errc() || last != entry.data() + colon || fd < 3) continue;
      byName.emplace(std::string(entry.substr(colon + 1)), fd);
    }
  }
};

HandedSockets& handedSockets() {
  static HandedSockets sockets;
  return sockets;
}

// The private name a socket is bound under before it is renamed to `path`:
// the path with ".<pid>.new" appended, or, where that would not fit a socket
// address (the longest service names), a short name of the same form in the
// same directory, so that the rename stays atomic.
std::filesystem::path stagingPath(const std::filesystem::path& path) {
  const std::string suffix = "." + std::to_string(::getpid()) + ".new";
  if (path.native().size() + suffix.size() < sizeof(sockaddr_un::sun_path)) return path.native() + suffix;
  static std::atomic<unsigned> staged{0};
  return path.parent_path() / ("." + std::to_string(staged++) + suffix);
}

bool isShortStagingName(std::string_view name) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".new") &&
         name.find_first_not_of("0123456789.", 1) == name.size() - 3;
}

// A listening Unix stream socket bound at the path, or at the private name
// it was bound under before it was renamed there.
bool isListeningAt(int fd, const std::filesystem::path& path) {
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return false;
  sockaddr_un bound{};
  length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sun_family != AF_UNIX)
    return false;
  const std::string_view name(bound.sun_path, ::strnlen(bound.sun_path, sizeof bound.sun_path));
  const std::string& expected = path.native();
  if (name == expected || (name.starts_with(expected) && name.substr(expected.size()).starts_with(".")))
    return true;
  const std::string directory = path.parent_path().native() + "/";
  return name.starts_with(directory) && isShortStagingName(name.substr(directory.size()));
}

}  // namespace

void ListeningSocket::unlinkIfOwned() const {
  if (path_.empty()) return;
  struct stat current {};
  if (::stat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_)
    ::unlink(path_.c_str());
}

ListeningSocket listenOnService(std::string_view serviceName) {
  const std::filesystem::path path = serviceSocketPath(serviceName, true);
  const sockaddr_un address = addressOf(path);
  clearStaleSocket(path, address);

  const std::filesystem::path staging = stagingPath(path);
  const sockaddr_un stagingAddress = addressOf(staging);
  VantrelOS::UniqueDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) failWithErrno("cannot make a socket");
  ::unlink(staging.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&stagingAddress), sizeof stagingAddress) != 0 ||
      ::chmod(staging.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::rename(staging.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(staging.c_str());
    errno = saved;
    failWithErrno("cannot listen on " + path.string());
  }
  struct stat bound {};
  if (::stat(path.c_str(), &bound) != 0) failWithErrno("cannot read " + path.string());
  return ListeningSocket(std::move(fd), path, bound.st_dev, bound.st_ino);
}

bool canHandOver(std::string_view serviceName) {
  return serviceName.find_first_of(";:") == std::string_view::npos;
}

std::string handedSocketsValue(const std::vector<std::string>& serviceNames) {
  std::string value;
  int fd = 3;
  for (const auto& name : serviceNames) {
    if (!value.empty()) value += ';';
    value += std::to_string(fd++) + ":" + name;
  }
  return value;
}

std::optional<VantrelOS::UniqueDescriptor> takeHandedSocket(std::string_view serviceName) {
  HandedSockets& sockets = handedSockets();
  std::lock_guard lock(sockets.mutex);
  const auto found = sockets.byName.find(serviceName);
  if (found == sockets.byName.end()) return std::nullopt;
  const int fd = found->second;
  sockets.byName.erase(found);
  std::filesystem::path path;
  try {
    path = serviceSocketPath(serviceName, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!isListeningAt(fd, path)) return std::nullopt;
  // Shared with launchd, which watches it while the job does not run: the
  // job's own children never get it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return VantrelOS::UniqueDescriptor(fd);
}

}  // namespace xpc
