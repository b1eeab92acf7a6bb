// Recognises requests from the platform's machine service, the one client
// trusted to give a share an owner: a share whose host ids keep their
// numbers in the guest would let any other client hand a sandbox a host
// user's rights over the shared files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "ContainerPlugin/PluginLoader.h"
#include "ContainerXPC/XPCMessage.h"

namespace apiserver {

class MachineServiceSender {
 public:
  explicit MachineServiceSender(std::shared_ptr<const ContainerPlugin::PluginLoader> loader)
      : loader_(std::move(loader)) {}

  // Whether process `pid` runs the executable of the installed plugin that
  // serves the machine routes; a process that has gone does not.
  bool isMachineService(pid_t pid) const;

 private:
  std::shared_ptr<const ContainerPlugin::PluginLoader> loader_;
};

// The process that sent a received request; 0 for one made in this process.
pid_t senderOf(const ContainerXPC::XPCMessage& request);

// Whether process `pid` runs the file at `executable`: the same file by
// device and inode, whichever path leads to it.
bool runsExecutable(pid_t pid, const std::filesystem::path& executable);

}  // namespace apiserver
