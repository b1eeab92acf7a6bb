// The listening socket of a named service: the socket file of the name in
// the runtime directory.
//
// The launchd stand-in makes these sockets itself when it loads a job that
// names the service, as launchd registers a job's services at load: a client
// may then connect before the job's process runs (its connection waits to
// be accepted), and a connection to a job that does not run starts it. The
// sockets are handed to the job's process as descriptors, named by
// `handedSocketsVariable`; a listener in that process takes the handed
// socket of its name instead of making one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace xpc {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  ListeningSocket(VantrelOS::UniqueDescriptor fd, std::filesystem::path path, dev_t device, ino_t inode)
      : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  VantrelOS::UniqueDescriptor releaseDescriptor() { return std::move(fd_); }

  // Removes the socket file when it is still the one this socket made (a
  // later listener may have replaced it).
  void unlinkIfOwned() const;

 private:
  VantrelOS::UniqueDescriptor fd_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Binds a socket under a private name, listens and renames it into place,
// so that a client never finds a socket that refuses it. A file left by a
// listener that is gone is replaced. Throws std::runtime_error when the
// path is not a socket, the service is served already, or a call fails;
// std::invalid_argument for an invalid service name.
ListeningSocket listenOnService(std::string_view serviceName);

// The environment variable that hands sockets to a job's process: entries
// "<descriptor>:<service name>" separated by ";".
inline constexpr const char* handedSocketsVariable = "NARVO_XPC_HANDED_SOCKETS";

// Whether a service name can travel in that variable.
bool canHandOver(std::string_view serviceName);

// The variable's value for sockets that the process will find at
// descriptors 3, 4, ... in the order given.
std::string handedSocketsValue(const std::vector<std::string>& serviceNames);

// The listening socket this process was handed for the service, once: the
// descriptor is checked (a listening Unix socket bound at the service's
// path), made close-on-exec and given to the caller; later calls for the
// same name give nothing.
std::optional<VantrelOS::UniqueDescriptor> takeHandedSocket(std::string_view serviceName);

}  // namespace xpc
