/*
 * Parses mount option words and carries out mounts with the descriptor-based mount calls. A bind
 * clones the source tree and adjusts its attributes, while a new filesystem is configured in a
 * context and then turned into a mount. Both stay detached until attach puts them on the target,
 * and propagation is changed last. A disk mounted through the host arrives as a mount descriptor
 * and joins at the attaching step.
 */
#include "MountOptions.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "vsock/HostService.h"

namespace agent {

using VantrelOS::UniqueDescriptor;

namespace {

// What one option word does: `clear` means the word turns the flag off, so "exec" clears MS_NOEXEC
// and "noexec" sets it.
struct FlagWord {
  bool clear;
  unsigned long flag;
};

// "defaults" has flag 0 and so changes nothing, but listing it keeps the word out of the
// filesystem's data. The keys are string literals, so the views stay valid.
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

// Reads errno itself, so it belongs directly after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

constexpr unsigned long atimeFlags = MS_NOATIME | MS_RELATIME | MS_STRICTATIME;

// The per-mount flags as mount attributes, the access-time choice apart.
std::uint64_t attributeBits(unsigned long flags) {
  // The two sets of bits differ, for instance in nodiratime, so each is translated by name.
  // MS_SYNCHRONOUS and MS_DIRSYNC have no mount attribute and are dropped; newFilesystem gives
  // them to the filesystem instead.
  std::uint64_t bits = 0;
  if (flags & MS_RDONLY) bits |= MOUNT_ATTR_RDONLY;
  if (flags & MS_NOSUID) bits |= MOUNT_ATTR_NOSUID;
  if (flags & MS_NODEV) bits |= MOUNT_ATTR_NODEV;
  if (flags & MS_NOEXEC) bits |= MOUNT_ATTR_NOEXEC;
  if (flags & MS_NODIRATIME) bits |= MOUNT_ATTR_NODIRATIME;
  return bits;
}

// The access-time attribute the flags choose; relatime, the kernel's
// default, when they choose none.
std::uint64_t atimeAttribute(unsigned long flags) {
  // The access-time choice is one field with one value, so with several flags set noatime wins
  // over strictatime, and that over relatime.
  if (flags & MS_NOATIME) return MOUNT_ATTR_NOATIME;
  if (flags & MS_STRICTATIME) return MOUNT_ATTR_STRICTATIME;
  return MOUNT_ATTR_RELATIME;
}

// Sets on a bind mount what the options name and nothing else: the flags it
// has from its source stay, as a user namespace must keep those locked there.
void setBindAttributes(int mount, const MountOptions& options, const std::string& target) {
  mount_attr attributes{};
  // With {"ro", "suid"} this sets MOUNT_ATTR_RDONLY and clears MOUNT_ATTR_NOSUID; a nodev from the
  // source is in neither mask and stays.
  attributes.attr_set = attributeBits(options.flags);
  attributes.attr_clr = attributeBits(options.cleared & ~options.flags);
  if ((options.flags | options.cleared) & atimeFlags) {
    // The kernel takes a new access-time value only if the whole field is cleared in the same
    // call. "atime" leaves no flag set, so the field is cleared and relatime chosen.
    attributes.attr_clr |= MOUNT_ATTR__ATIME;
    attributes.attr_set |= atimeAttribute(options.flags);
  }
  // Testing both masks matters: MOUNT_ATTR_RELATIME is 0, so "relatime" alone shows up just in
  // attr_clr.
  if (attributes.attr_set == 0 && attributes.attr_clr == 0) return;
  if (::mount_setattr(mount, "", AT_EMPTY_PATH | (options.recursive ? AT_RECURSIVE : 0), &attributes,
                      sizeof attributes) != 0)
    fail("setting the flags of the mount on " + target);
}

UniqueDescriptor cloneTree(const std::string& source, bool recursive, const std::string& target) {
  // OPEN_TREE_CLONE makes a detached copy of the mount; without it the descriptor would refer to
  // the source's own mount, and the attribute changes would hit that.
  UniqueDescriptor tree(static_cast<int>(::open_tree(
      AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (recursive ? AT_RECURSIVE : 0))));
  if (!tree.valid()) fail("bind-mounting " + source + " on " + target);
  return tree;
}

void setOption(int context, const std::string& option, const std::string& target) {
  // Split at the first '=', so a value may contain more of them: "key=a=b" sets "key" to "a=b". A
  // word without one is set as a flag.
  const auto equals = option.find('=');
  const int result = equals == std::string::npos
                         ? ::fsconfig(context, FSCONFIG_SET_FLAG, option.c_str(), nullptr, 0)
                         : ::fsconfig(context, FSCONFIG_SET_STRING, option.substr(0, equals).c_str(),
                                      option.substr(equals + 1).c_str(), 0);
  if (result != 0) fail("the option " + option + " of the mount on " + target);
}

UniqueDescriptor newFilesystem(const std::string& type, const std::string& source,
                               const MountOptions& options, const std::string& target) {
  const std::string what = "mounting " + type + " on " + target;
  UniqueDescriptor context(::fsopen(type.c_str(), FSOPEN_CLOEXEC));
  if (!context.valid()) fail(what);
  if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", source.c_str(), 0) != 0)
    fail(what + " from " + source);
  // These three act on the filesystem as a whole, so they go into the context; "ro" is set again
  // on the mount itself by fsmount below.
  if (options.flags & MS_RDONLY) setOption(context.get(), "ro", target);
  if (options.flags & MS_SYNCHRONOUS) setOption(context.get(), "sync", target);
  if (options.flags & MS_DIRSYNC) setOption(context.get(), "dirsync", target);
  // Cutting at commas gives back the caller's single options, because parse refuses an option that
  // contains one.
  std::istringstream data(options.data);
  for (std::string option; std::getline(data, option, ',');)
    if (!option.empty()) setOption(context.get(), option, target);
  // Creates the filesystem from what the context holds, so all options must be set before this and
  // fsmount must come after.
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) fail(what);
  UniqueDescriptor mount(static_cast<int>(
      ::fsmount(context.get(), FSMOUNT_CLOEXEC,
                static_cast<unsigned>(attributeBits(options.flags) | atimeAttribute(options.flags)))));
  if (!mount.valid()) fail(what);
  return mount;
}

void attach(int mount, int target, const std::string& targetName) {
  // Both paths are empty and the flags say so, which makes the kernel use the two descriptors
  // themselves and look up no name.
  if (::move_mount(mount, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    fail("attaching the mount on " + targetName);
}

// On the attached mount itself, not on whatever its path leads to now.
void propagate(int mount, unsigned long propagation, const std::string& target) {
  if (propagation == 0) return;
  mount_attr attributes{};
  // MS_REC is no propagation type, so it becomes AT_RECURSIVE: "rslave" gives MS_SLAVE for the
  // mount and those below it.
  attributes.propagation = propagation & ~MS_REC;
  if (::mount_setattr(mount, "", AT_EMPTY_PATH | ((propagation & MS_REC) ? AT_RECURSIVE : 0), &attributes,
                      sizeof attributes) != 0)
    fail("changing the propagation of " + target);
}

}  // namespace

MountOptions MountOptions::parse(const std::vector<std::string>& options) {
  MountOptions parsed;
  for (const auto& option : options) {
    // The options are later joined with commas, so one holding a comma would turn into several.
    if (option.find(',') != std::string::npos)
      throw Vantrel::SandboxContext::RPCError(Vantrel::SandboxContext::StatusCode::invalidArgument,
                                              "mount option with a comma: '" + option + "'");
    if (option == "bind" || option == "rbind") {
      parsed.bind = true;
      // Once recursive, it stays so: {"rbind", "bind"} is still a recursive bind.
      parsed.recursive = parsed.recursive || option == "rbind";
    } else if (const auto word = flagWords().find(option); word != flagWords().end()) {
      // The last word on a flag wins, and a flag is never in both masks: {"ro", "rw"} leaves
      // MS_RDONLY out of `flags` and in `cleared`.
      if (word->second.clear) {
        parsed.flags &= ~word->second.flag;
        parsed.cleared |= word->second.flag;
      } else {
        parsed.flags |= word->second.flag;
        parsed.cleared &= ~word->second.flag;
      }
    } else if (const auto propagation = propagationWords().find(option);
               propagation != propagationWords().end()) {
      parsed.propagation |= propagation->second;
    } else if (!option.empty()) {
      // Words unknown to both tables are collected for the filesystem to judge: {"size=64m",
      // "mode=755"} becomes "size=64m,mode=755".
      if (!parsed.data.empty()) parsed.data += ',';
      parsed.data += option;
    }
  }
  return parsed;
}

void mountFilesystem(const std::string& type, const std::string& source, int target,
                     const std::string& targetName, const std::vector<std::string>& options) {
  auto parsed = MountOptions::parse(options);
  if (type == "bind") parsed.bind = true;
  UniqueDescriptor mount;
  if (parsed.bind) {
    mount = cloneTree(source, parsed.recursive, targetName);
    setBindAttributes(mount.get(), parsed, targetName);
  } else {
    mount = newFilesystem(type, source, parsed, targetName);
  }
  // Attached with its attributes already set, so a read-only bind is never visible as writable at
  // the target.
  attach(mount.get(), target, targetName);
  // Must follow the attaching: a mount placed under a shared one becomes shared, which would undo
  // a "private" set earlier.
  propagate(mount.get(), parsed.propagation, targetName);
}

void mountFilesystem(const std::string& type, const std::string& source, const std::string& target,
                     const std::vector<std::string>& options) {
  // The path is looked up once, and the mount goes onto what this descriptor holds even if the
  // path changes later. Without O_DIRECTORY a file can be the target as well.
  const UniqueDescriptor directory(::open(target.c_str(), O_PATH | O_CLOEXEC));
  if (!directory.valid()) fail(target);
  mountFilesystem(type, source, directory.get(), target, options);
}

bool isBlockDevice(const std::string& path) {
  struct stat status {};
  // A path that cannot be examined counts as no block device.
  return ::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

void mountDiskThroughHost(vsock::HostServiceClient& host, const std::string& type, const std::string& source,
                          const std::string& target, const std::vector<std::string>& options) {
  const auto parsed = MountOptions::parse(options);
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), source);
  // The disk is named to the host by its device number, not its path. MS_REMOUNT is left out, as
  // this asks for a new mount.
  const auto mount = host.mountDisk(status.st_rdev, type, parsed.flags & ~MS_REMOUNT, parsed.data);
  if (::move_mount(mount.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
    throw std::system_error(errno, std::generic_category(), "attaching " + source + " at " + target);
  propagate(mount.get(), parsed.propagation, target);
}

}  // namespace agent
