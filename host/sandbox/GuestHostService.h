// The host side of vsock/HostService.h for one sandbox: a thread answering
// the guest's requests, for the sandbox's own disks only. Anything else (a
// share, which is the host's filesystem, or a device the guest was not
// given) is refused with EPERM.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace sandbox {

class GuestHostService {
 public:
  struct Disk {
    dev_t device;
    std::string path;  // "/dev/loopN"
    bool readOnly;
  };

  // Serves on `socket` until destroyed. Throws std::system_error.
  GuestHostService(VantrelOS::UniqueDescriptor socket, std::vector<Disk> disks, int userNamespace);
  ~GuestHostService();
  GuestHostService(const GuestHostService&) = delete;
  GuestHostService& operator=(const GuestHostService&) = delete;

 private:
  void serve();

  VantrelOS::UniqueDescriptor socket_;
  VantrelOS::UniqueDescriptor stop_;
  VantrelOS::UniqueDescriptor userNamespace_;
  std::vector<Disk> disks_;
  std::thread worker_;
};

}  // namespace sandbox
