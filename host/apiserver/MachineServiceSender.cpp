#include "apiserver/MachineServiceSender.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "xpc/Object.h"

namespace apiserver {

bool runsExecutable(pid_t pid, const std::filesystem::path& executable) {
  if (pid <= 0) return false;
  struct stat running {};
  struct stat wanted {};
  // The file the process runs, as /proc/<pid>/exe leads to it, against the
  // file the path names now: a process of an executable since replaced
  // does not count.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(link.c_str(), &running) != 0 || ::stat(executable.c_str(), &wanted) != 0) return false;
  return running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
}

pid_t senderOf(const ContainerXPC::XPCMessage& request) {
  xpc::audit_token_t sender;
  xpc::xpc_dictionary_get_audit_token(request.underlying(), &sender);
  return xpc::audit_token_to_pid(sender);
}

bool MachineServiceSender::isMachineService(pid_t pid) const {
  if (pid <= 0) return false;
  for (const auto& plugin : loader_->findPlugins()) {
    const auto services = plugin.getMachServices();
    if (std::find(services.begin(), services.end(), MachineAPIClient::machineServiceName) != services.end())
      return runsExecutable(pid, plugin.binaryURL);
  }
  return false;
}

}  // namespace apiserver
