/*
 * Turns a block device into a detached mount whose file owners are mapped through a guest's user
 * namespace. The steps follow the kernel's order: a filesystem context is opened, given its source
 * and options, created, and only then mounted and id-mapped. A step that fails throws with its
 * errno, and the descriptors held so far close themselves.
 */
#include "sandbox/DiskMount.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <sstream>
#include <system_error>

namespace sandbox {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// mount(2) flags as attributes of a mount.
std::uint64_t mountAttributes(unsigned long flags, bool readOnly) {
  // Set whatever the flags say, because a guest's disk could hold a device node with the numbers
  // of a host device.
  std::uint64_t attributes = MOUNT_ATTR_NODEV;
  if (readOnly || (flags & MS_RDONLY)) attributes |= MOUNT_ATTR_RDONLY;
  if (flags & MS_NOSUID) attributes |= MOUNT_ATTR_NOSUID;
  if (flags & MS_NOEXEC) attributes |= MOUNT_ATTR_NOEXEC;
  if (flags & MS_NODIRATIME) attributes |= MOUNT_ATTR_NODIRATIME;
  // The access-time modes are values of one field, not independent bits, so at most one is set;
  // with neither flag the kernel's relatime applies.
  if (flags & MS_NOATIME)
    attributes |= MOUNT_ATTR_NOATIME;
  else if (flags & MS_STRICTATIME)
    attributes |= MOUNT_ATTR_STRICTATIME;
  return attributes;
}

void setOption(int context, const std::string& option) {
  // Splits at the first equals sign: "a=b=c" sets a to "b=c", and an option without one is passed
  // as a flag.
  const auto equals = option.find('=');
  const int result = equals == std::string::npos
                         ? ::fsconfig(context, FSCONFIG_SET_FLAG, option.c_str(), nullptr, 0)
                         : ::fsconfig(context, FSCONFIG_SET_STRING, option.substr(0, equals).c_str(),
                                      option.substr(equals + 1).c_str(), 0);
  if (result != 0) fail("the filesystem option " + option);
}

}  // namespace

VantrelOS::UniqueDescriptor mountDisk(const std::string& device, const std::string& type, bool readOnly,
                                      unsigned long flags, const std::string& data, int userNamespace) {
  VantrelOS::UniqueDescriptor context(::fsopen(type.c_str(), FSOPEN_CLOEXEC));
  if (!context.valid()) fail("the filesystem type " + type);
  if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0)
    fail("the source " + device);
  if (readOnly || (flags & MS_RDONLY)) setOption(context.get(), "ro");
  if (flags & MS_SYNCHRONOUS) setOption(context.get(), "sync");
  if (flags & MS_DIRSYNC) setOption(context.get(), "dirsync");
  std::istringstream options(data);
  for (std::string option; std::getline(options, option, ',');)
    if (!option.empty()) setOption(context.get(), option);
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    fail("mounting " + device + " as " + type);
  VantrelOS::UniqueDescriptor mount(
      ::fsmount(context.get(), FSMOUNT_CLOEXEC, unsigned(mountAttributes(flags, readOnly))));
  if (!mount.valid()) fail("mounting " + device);
  // The disk's owners are the guest's: its root is the guest's root.
  mount_attr idmap{};
  idmap.attr_set = MOUNT_ATTR_IDMAP;
  idmap.userns_fd = std::uint64_t(userNamespace);
  // Has to happen before the mount is attached anywhere, as the kernel id-maps only detached
  // mounts. The attributes given to fsmount stay as they are.
  if (::mount_setattr(mount.get(), "", AT_EMPTY_PATH, &idmap, sizeof idmap) != 0)
    fail("mapping the owners of " + device + " to the guest's");
  return mount;
}

}  // namespace sandbox
