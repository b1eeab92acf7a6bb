// A filesystem that a VM's guest is to see: the Linux mount the guest makes
// (type, source, destination, options) and how the host attaches the storage
// (as a block device, a shared directory, or not at all).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CloudHypervisor/DeviceConfig.h"

namespace sandbox {
struct VZVirtualMachineConfiguration;
class VZDiskImageStorageDeviceAttachment;
class VZNetworkBlockDeviceStorageDeviceAttachment;
}  // namespace sandbox

namespace Vantrel {

struct Mount {
  class RuntimeOptions {
   public:
    enum class Kind { virtioblk, virtiofs, any, shared };

    // Attach the source as a block device, with "key=value" attachment options.
    static RuntimeOptions virtioblk(std::vector<std::string> options) {
      return {Kind::virtioblk, std::move(options)};
    }
    // Share the host directory; of the options only an owner's is read
    // (see shareOwnerOption), the rest are carried along unread.
    static RuntimeOptions virtiofs(std::vector<std::string> options) {
      return {Kind::virtiofs, std::move(options)};
    }
    // The host attaches nothing; the guest mounts the source as it is.
    static RuntimeOptions any(std::vector<std::string> options) { return {Kind::any, std::move(options)}; }
    // The host attaches nothing; the source names something the guest has.
    static RuntimeOptions shared() { return {Kind::shared, {}}; }

    Kind kind() const { return kind_; }
    // Empty for shared.
    const std::vector<std::string>& options() const { return options_; }

    friend bool operator==(const RuntimeOptions&, const RuntimeOptions&) = default;

   private:
    RuntimeOptions(Kind kind, std::vector<std::string> options) : kind_(kind), options_(std::move(options)) {}
    Kind kind_;
    std::vector<std::string> options_;
  };

  // "ext4" for a block image, "virtiofs" for a shared directory, "none" for
  // a shared mount, "tmpfs", ...
  std::string type;
  // A host path of an image or directory, an NBD URL, or a name the guest resolves.
  std::string source;
  std::string destination;
  // The guest mount's options; "ro" also makes the host attachment read-only.
  std::vector<std::string> options;

  Mount(std::string type, std::string source, std::string destination, std::vector<std::string> options,
        RuntimeOptions runtimeOptions)
      : type(std::move(type)),
        source(std::move(source)),
        destination(std::move(destination)),
        options(std::move(options)),
        runtimeOptions_(std::move(runtimeOptions)) {}

  static Mount block(std::string format, std::string source, std::string destination,
                     std::vector<std::string> options = {}, std::vector<std::string> runtimeOptions = {});
  static Mount share(std::string source, std::string destination, std::vector<std::string> options = {},
                     std::vector<std::string> runtimeOptions = {});
  static Mount any(std::string type, std::string source, std::string destination,
                   std::vector<std::string> options = {}, std::vector<std::string> runtimeOptions = {});
  static Mount sharedMount(std::string name, std::string destination, std::vector<std::string> options = {});

  const RuntimeOptions& runtimeOptions() const { return runtimeOptions_; }
  // The user and group of the host whose files keep their ids in the guest,
  // from a shared directory's attachment options; none without the option.
  // Throws VantrelError (invalidArgument) for a malformed one.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> shareOwner() const;
  bool isBlock() const { return runtimeOptions_.kind() == RuntimeOptions::Kind::virtioblk; }
  bool isReadOnly() const;

  // Copies the file at `source` to `to` and gives this mount with the copy as
  // its source. The filesystem error of the copy passes through.
  Mount clone(const std::filesystem::path& to) const;
  // The virtio-fs tag of the source: hashFilePath(source).
  std::string tagHash() const;
  // For a block mount, appends its block device to the configuration's
  // storage devices; other mounts change nothing. Throws VantrelError for
  // bad attachment options and passes the framework's errors on.
  void configure(sandbox::VZVirtualMachineConfiguration& config) const;
  // The monitor's records of this mount: a raw disk for a block mount (the
  // attachment options are not consulted), a virtio-fs share for a shared
  // directory; no record for any other kind.
  std::optional<CloudHypervisor::DiskConfig> chDiskConfig(const std::string& id) const;
  std::optional<CloudHypervisor::FsConfig> chFsConfig(const std::string& tag, const std::string& socketPath,
                                                      const std::string& id) const;

  friend bool operator==(const Mount&, const Mount&) = default;

 private:
  RuntimeOptions runtimeOptions_;
};

// The attachment option of a shared directory on which the files of a host
// user and group keep their ids in the guest, and no other id is mapped:
// "idmap=<uid>:<gid>".
std::string shareOwnerOption(std::uint32_t uid, std::uint32_t gid);
bool isShareOwnerOption(std::string_view option);

// The virtio-fs tag of a host path: the first 36 hexadecimal digits of the
// SHA-256 of its absolute path with symbolic links resolved, so every way of
// writing one directory gives one tag.
std::string hashFilePath(const std::string& path);

// Whether a block mount's source is a network block device ("nbd://",
// "nbds://", "nbd+unix://", "nbds+unix://", letter case as written).
bool isNetworkBlockDeviceSource(const std::string& source);

// The attachment of a disk image ("vzDiskImageCachingMode",
// "vzDiskImageSynchronizationMode") and of a network block device
// ("vzTimeout", "vzSynchronizationMode") from a mount and its attachment
// options. Throw VantrelError (invalidArgument) for unknown keys and values.
std::shared_ptr<sandbox::VZDiskImageStorageDeviceAttachment> mountToVZDiskImageAttachment(
    const Mount& mount, const std::vector<std::string>& options);
std::shared_ptr<sandbox::VZNetworkBlockDeviceStorageDeviceAttachment> mountToVZNetworkBlockDeviceAttachment(
    const Mount& mount, const std::vector<std::string>& options);

}  // namespace Vantrel
