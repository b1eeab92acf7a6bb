// What the host side of a sandbox does for its guest, which the guest's root
// cannot do itself inside its user namespace: mounting a filesystem of one of
// the guest's own disks, and freezing, thawing or trimming such a
// filesystem. The sandbox's init inherits one end of a SOCK_SEQPACKET pair
// at the descriptor named by hostServiceVariable; each request gets one
// reply. A mount comes back as a detached mount's descriptor, which the guest
// attaches with move_mount.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "VantrelOS/UniqueDescriptor.h"

namespace vsock {

inline constexpr const char* hostServiceVariable = "NARVO_HOST_SERVICE_FD";
inline constexpr std::size_t hostServiceMessageLimit = 4096;

enum class HostOperation : std::uint32_t { mountDisk = 1, freeze = 2, thaw = 3, trim = 4 };

// A request: the header, then for mountDisk "<type>\0<data>". A whole-
// filesystem control carries a descriptor of a file on the filesystem.
struct HostRequestHeader {
  std::uint32_t operation = 0;
  std::uint32_t mountFlags = 0;  // MS_RDONLY, MS_NOSUID, ... as mount(2) takes them
  std::uint64_t device = 0;      // the disk's device number (mountDisk)
};

// A reply: the header, then a text saying why when `error` is not 0.
struct HostReplyHeader {
  std::int32_t error = 0;  // an errno value
  std::uint32_t reserved = 0;
  std::uint64_t value = 0;  // the bytes a trim discarded
};

// The guest's side. One request at a time; safe to share between threads.
class HostServiceClient {
 public:
  explicit HostServiceClient(VantrelOS::UniqueDescriptor socket) : socket_(std::move(socket)) {}

  // The client of the descriptor the variable names, which is then taken
  // out of the environment; none when there is no such variable.
  static std::unique_ptr<HostServiceClient> fromEnvironment();

  // Throw std::system_error with the host's error and reason.
  VantrelOS::UniqueDescriptor mountDisk(dev_t device, const std::string& type, unsigned long flags,
                                        const std::string& data);
  std::uint64_t controlFilesystem(HostOperation operation, int fileOnFilesystem);

 private:
  // Sends the request and returns the reply's value (and descriptor, when one came).
  std::uint64_t call(const HostRequestHeader& header, const std::string& payload, int descriptor,
                     VantrelOS::UniqueDescriptor* received);

  std::mutex mutex_;
  VantrelOS::UniqueDescriptor socket_;
};

}  // namespace vsock
