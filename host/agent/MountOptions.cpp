#include "MountOptions.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>

#include "Vantrel/SandboxContext/RPCError.h"
#include "vsock/HostService.h"

namespace agent {

namespace {

struct FlagWord {
  bool clear;
  unsigned long flag;
};

const std::map<std::string_view, FlagWord>& flagWords() {
  static const std::map<std::string_view, FlagWord> words = {
      {"async", {true, MS_SYNCHRONOUS}},
      {"atime", {true, MS_NOATIME}},
      {"defaults", {false, 0}},
      {"dev", {true, MS_NODEV}},
      {"diratime", {true, MS_NODIRATIME}},
      {"dirsync", {false, MS_DIRSYNC}},
      {"exec", {true, MS_NOEXEC}},
      {"noatime", {false, MS_NOATIME}},
      {"nodev", {false, MS_NODEV}},
      {"nodiratime", {false, MS_NODIRATIME}},
      {"noexec", {false, MS_NOEXEC}},
      {"nosuid", {false, MS_NOSUID}},
      {"relatime", {false, MS_RELATIME}},
      {"norelatime", {true, MS_RELATIME}},
      {"remount", {false, MS_REMOUNT}},
      {"ro", {false, MS_RDONLY}},
      {"rw", {true, MS_RDONLY}},
      {"strictatime", {false, MS_STRICTATIME}},
      {"nostrictatime", {true, MS_STRICTATIME}},
      {"suid", {true, MS_NOSUID}},
      {"sync", {false, MS_SYNCHRONOUS}},
  };
  return words;
}

const std::map<std::string_view, unsigned long>& propagationWords() {
  static const std::map<std::string_view, unsigned long> words = {
      {"private", MS_PRIVATE},       {"rprivate", MS_PRIVATE | MS_REC},
      {"shared", MS_SHARED},         {"rshared", MS_SHARED | MS_REC},
      {"slave", MS_SLAVE},           {"rslave", MS_SLAVE | MS_REC},
      {"unbindable", MS_UNBINDABLE}, {"runbindable", MS_UNBINDABLE | MS_REC},
  };
  return words;
}

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data, const std::string& step) {
  if (::mount(source, target.c_str(), type, flags, data) != 0)
    throw std::system_error(errno, std::generic_category(), step + " " + target);
}

}  // namespace

MountOptions MountOptions::parse(const std::vector<std::string>& options) {
  MountOptions parsed;
  for (const auto& option : options) {
    if (option.find(',') != std::string::npos)
      throw Vantrel::SandboxContext::RPCError(Vantrel::SandboxContext::StatusCode::invalidArgument,
                                              "mount option with a comma: '" + option + "'");
    if (option == "bind" || option == "rbind") {
      parsed.bind = true;
      parsed.recursive = parsed.recursive || option == "rbind";
    } else if (const auto word = flagWords().find(option); word != flagWords().end()) {
      if (word->second.clear)
        parsed.flags &= ~word->second.flag;
      else
        parsed.flags |= word->second.flag;
    } else if (const auto propagation = propagationWords().find(option);
               propagation != propagationWords().end()) {
      parsed.propagation |= propagation->second;
    } else if (!option.empty()) {
      if (!parsed.data.empty()) parsed.data += ',';
      parsed.data += option;
    }
  }
  return parsed;
}

void mountFilesystem(const std::string& type, const std::string& source, const std::string& target,
                     const std::vector<std::string>& options) {
  auto parsed = MountOptions::parse(options);
  if (type == "bind") parsed.bind = true;
  if (parsed.bind) {
    mountOrFail(source.c_str(), target, nullptr, MS_BIND | (parsed.recursive ? MS_REC : 0), nullptr,
                "bind-mounting " + source + " on");
    // A bind mount takes its flags only from a remount of itself.
    const unsigned long flags = parsed.flags & ~MS_REMOUNT;
    if (flags != 0)
      mountOrFail(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | flags, nullptr, "remounting");
  } else {
    mountOrFail(source.c_str(), target, type.c_str(), parsed.flags,
                parsed.data.empty() ? nullptr : parsed.data.c_str(), "mounting " + type + " on");
  }
  if (parsed.propagation != 0)
    mountOrFail(nullptr, target, nullptr, parsed.propagation, nullptr, "changing the propagation of");
}

bool isBlockDevice(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

void mountDiskThroughHost(vsock::HostServiceClient& host, const std::string& type, const std::string& source,
                          const std::string& target, const std::vector<std::string>& options) {
  const auto parsed = MountOptions::parse(options);
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), source);
  const auto mount = host.mountDisk(status.st_rdev, type, parsed.flags & ~MS_REMOUNT, parsed.data);
  if (::move_mount(mount.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
    throw std::system_error(errno, std::generic_category(), "attaching " + source + " at " + target);
  if (parsed.propagation != 0)
    mountOrFail(nullptr, target, nullptr, parsed.propagation, nullptr, "changing the propagation of");
}

}  // namespace agent
