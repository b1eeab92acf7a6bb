/*
 * Serves filesystem requests from the guest side and turns errno failures into RPC statuses. Work
 * on files and directories goes through GuestPath, so links inside a container path resolve within
 * that container's root, while mounts and unmounts use the path as given. A block device mount, or
 * a freeze, thaw or trim, is handed to the host client when one is passed. System errors thrown
 * inside the calls end in rethrowAsStatus, which does not return.
 */
#include "FileCalls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "MountOptions.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "vsock/HostService.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

// Switches on the bare errno value without looking at the category, so it expects errors built
// from errno. An errno without a case, such as EIO, becomes internalError; the message is kept as
// it was.
void rethrowAsStatus(const std::system_error& error) {
  StatusCode code = StatusCode::internalError;
  switch (error.code().value()) {
    case ENOENT:
    case ENOTDIR:
      code = StatusCode::notFound;
      break;
    case EEXIST:
      code = StatusCode::alreadyExists;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = StatusCode::permissionDenied;
      break;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:
      code = StatusCode::invalidArgument;
      break;
    case EBUSY:
      code = StatusCode::failedPrecondition;
      break;
    default:
      break;
  }
  throw RPCError(code, error.what());
}

void mountInGuest(vsock::HostServiceClient* host, const std::string& type, const std::string& source,
                  const std::string& destination, const std::vector<std::string>& options) {
  if (destination.empty() || destination.front() != '/')
    throw RPCError(StatusCode::invalidArgument, "not an absolute mount point: '" + destination + "'");
  try {
    // Existing directories are fine here. A failure is a filesystem_error, which derives from
    // system_error, so the handler below gives it a status too.
    std::filesystem::create_directories(destination);
    if (type == "virtiofs") {
      // The tag is one path component below the share root.
      if (source.empty() || source.find('/') != std::string::npos || source == "." || source == "..")
        throw RPCError(StatusCode::invalidArgument, "not a share tag: '" + source + "'");
      // Recursively: a device holding several shares has each bound below it.
      auto bindOptions = options;
      // Added after the caller's options: parse never turns recursion off again, so a plain "bind"
      // among them does not undo it. Source "data" is then bound from "/dev/virtiofs/data".
      bindOptions.emplace_back("rbind");
      mountFilesystem("bind", std::string(guestShareRoot) + "/" + source, destination, bindOptions);
    } else if (host && type != "bind" && !MountOptions::parse(options).bind && isBlockDevice(source)) {
      // Taken for a new mount of a device: type "ext4" from a block device with {"ro"} comes here,
      // while the same call with "bind" among its options, or without a host, goes to the local
      // mount below.
      mountDiskThroughHost(*host, type, source, destination, options);
    } else {
      mountFilesystem(type, source, destination, options);
    }
  } catch (const std::system_error& error) {
    rethrowAsStatus(error);
  }
}

void unmountInGuest(const std::string& path, int flags) {
  if (::umount2(path.c_str(), flags) != 0)
    rethrowAsStatus(std::system_error(errno, std::generic_category(), "unmounting " + path));
}

void makeDirectory(const std::string& path, bool all, mode_t permissions) {
  const GuestPath guestPath(path);
  try {
    if (all) {
      guestPath.createDirectories(permissions);
    } else {
      // The parent is resolved first, within the path's root, and the last name is then made
      // relative to that descriptor, so links in the parent part cannot lead out. A missing parent
      // gives notFound, and a name that already exists counts as done.
      const auto parent = guestPath.parent().open(O_PATH | O_DIRECTORY);
      if (::mkdirat(parent.get(), guestPath.name().c_str(), permissions) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "making " + path);
    }
  } catch (const std::system_error& error) {
    rethrowAsStatus(error);
  }
}

void writeGuestFile(const GuestPath& path, const std::string& data, const WriteFlags& flags, mode_t mode) {
  try {
    // Parents get 0755 whatever `mode` is, since that applies to the file itself.
    if (flags.createParentDirectories) path.parent().createDirectories(0755);
    int openFlags = O_WRONLY | (flags.append ? O_APPEND : O_TRUNC);
    // Without O_CREAT a missing file fails with ENOENT, which the caller sees as notFound.
    if (flags.createIfMissing) openFlags |= O_CREAT;
    const auto file = path.open(openFlags, mode);
    std::size_t written = 0;
    // One write may take less than it was given: if 4 of 10 bytes go out, the next round starts at
    // offset 4 with 6 left. Empty data skips the loop, but the open above has already created or
    // truncated the file.
    while (written < data.size()) {
      const auto count = ::write(file.get(), data.data() + written, data.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw std::system_error(errno, std::generic_category(), "writing " + path.text());
      written += static_cast<std::size_t>(count);
    }
  } catch (const std::system_error& error) {
    rethrowAsStatus(error);
  }
}

struct ::stat statGuestPath(const GuestPath& path) {
  struct ::stat status {};
  try {
    // O_PATH is enough for fstat and does not open the object for reading, so no read permission
    // on it is needed and a FIFO does not block.
    const auto file = path.open(O_PATH);
    if (::fstat(file.get(), &status) != 0)
      throw std::system_error(errno, std::generic_category(), path.text());
  } catch (const std::system_error& error) {
    rethrowAsStatus(error);
  }
  return status;
}

std::uint64_t controlFilesystem(vsock::HostServiceClient* host, const std::string& path,
                                FilesystemControl control) {
  const GuestPath guestPath(path);
  try {
    // Opened for reading because ioctl does not work on an O_PATH descriptor. The host client gets
    // this descriptor too, not the path.
    const auto file = guestPath.open(O_RDONLY);
    if (host) {
      const auto operation = control == FilesystemControl::freeze ? vsock::HostOperation::freeze
                             : control == FilesystemControl::thaw ? vsock::HostOperation::thaw
                                                                  : vsock::HostOperation::trim;
      return host->controlFilesystem(operation, file.get());
    }
    switch (control) {
      case FilesystemControl::freeze:
        if (::ioctl(file.get(), FIFREEZE, 0) != 0)
          throw std::system_error(errno, std::generic_category(), "freezing");
        return 0;
      case FilesystemControl::thaw:
        if (::ioctl(file.get(), FITHAW, 0) != 0)
          throw std::system_error(errno, std::generic_category(), "thawing");
        return 0;
      case FilesystemControl::trim: {
        // Start 0 with the greatest length covers the whole filesystem, and a minimum extent of 0
        // leaves none out for its size. The kernel writes the number of bytes trimmed back into
        // len.
        fstrim_range range{0, UINT64_MAX, 0};
        if (::ioctl(file.get(), FITRIM, &range) != 0)
          throw std::system_error(errno, std::generic_category(), "trimming");
        return range.len;
      }
    }
  } catch (const std::system_error& error) {
    rethrowAsStatus(error);
  }
  // Reached only by a control value outside the three enumerators, as each case returns or throws.
  return 0;
}

}  // namespace agent
