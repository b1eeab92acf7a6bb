/*
 * Keeps a filesystem path and its sockaddr_un in step, in both directions: path to address for
 * binding, received address to path for an accepted peer. The hooks work on the path around bind:
 * beforeBind clears an old file away, and beforeListen sets the mode once bind has created the new
 * one.
 */
#include "VantrelOS/Socket/UnixType.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VantrelOS/Socket/SocketError.h"

namespace VantrelOS {

UnixType::UnixType(std::string path, std::optional<std::uint16_t> perms, bool unlinkExisting)
    : path_(std::move(path)), perms_(perms), unlinkExisting_(unlinkExisting) {
  // Must come before the memcpy, which has no bound of its own. A path of exactly
  // maximumPathLength still leaves the last zero byte of sun_path as its terminator.
  if (path_.size() > maximumPathLength) throw Error::nameTooLong(path_);
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path_.data(), path_.size());
}

UnixType::UnixType(const sockaddr_un& received) : address_(received) {
  // The length is bounded because a received sun_path may fill the array without a NUL. A peer
  // that bound no path gives an empty string.
  path_.assign(received.sun_path, strnlen(received.sun_path, sizeof received.sun_path));
}

void UnixType::beforeBind(int) const {
  if (!unlinkExisting_) return;
  // ENOENT means there was nothing to remove, which is the normal first start.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    throw SocketError::fromErrno("failed to remove old socket at " + path_);
}

void UnixType::beforeListen(int) const {
  if (!perms_) return;
  if (::chmod(path_.c_str(), *perms_) != 0) throw SocketError::fromErrno("chmod failed");
}

std::pair<int, std::shared_ptr<const SocketType>> UnixType::accept(int fd) const {
  sockaddr_un peer{};
  const int accepted = acceptInto(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  // The constructor from sockaddr_un is private and out of reach of make_shared, so the value is
  // built here and moved into the shared object.
  return {accepted, std::make_shared<const UnixType>(UnixType(peer))};
}

void UnixType::withSockAddr(const std::function<void(const sockaddr*, socklen_t)>& body) const {
  // The body gets a pointer to a local copy, valid only until it returns.
  const sockaddr_un copy = address_;
  body(reinterpret_cast<const sockaddr*>(&copy), sizeof copy);
}

}  // namespace VantrelOS
