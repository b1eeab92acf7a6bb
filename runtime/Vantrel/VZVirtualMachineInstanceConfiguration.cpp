// Turning a VZVirtualMachineInstance::Configuration into the framework's
// configuration, and into the guest's view of its mounts. Both walk the
// mounts in one order, and the root filesystem's block device comes first,
// so the n-th block device configured is the one the guest names with the
// n-th letter.
#include <future>
#include <map>

#include "Vantrel/VZInstanceExtension.h"
#include "Vantrel/VZVirtualMachineInstance.h"
#include "VantrelError/VantrelError.h"
#include "sandbox/DirectorySharing.h"

namespace Vantrel {

namespace {

[[noreturn]] void invalid(const std::string& message) {
  throw VantrelError(VantrelError::Code::invalidArgument, message);
}

constexpr std::uint64_t mebibyte = 1ull << 20;

// The size goes up to the next multiple of 1048576 by adding 1048575 and clearing the low 20 bits:
// 1048577 becomes 2097152, while 1048576 and 0 stay as they are. The check comes first because the
// addition would wrap round for sizes within 1048575 of the 64-bit limit and give a tiny result.
std::uint64_t roundedToMebibytes(std::uint64_t size) {
  if (size > ~std::uint64_t(0) - (mebibyte - 1))
    invalid("memory size " + std::to_string(size) + " cannot be rounded up to whole mebibytes");
  return (size + (mebibyte - 1)) & ~(mebibyte - 1);
}

}  // namespace

// Picks the attachment by what the boot log holds: a path is opened by the file attachment with
// the log's own append choice, and otherwise the handle it carries is used. The port has one
// attachment, so the result is always a list of one.
std::vector<sandbox::VZVirtioConsoleDeviceSerialPortConfiguration>
VZVirtualMachineInstance::Configuration::serialPort(const BootLog& destination) {
  sandbox::VZVirtioConsoleDeviceSerialPortConfiguration port;
  if (const auto* file = std::get_if<BootLog::File>(&destination.base()))
    port.attachment = std::make_shared<sandbox::VZFileSerialPortAttachment>(file->path, file->append);
  else
    port.attachment = std::make_shared<sandbox::VZFileHandleSerialPortAttachment>(
        std::nullopt, std::get<VantrelOS::FileHandle>(destination.base()));
  return {port};
}

// Builds the configuration step by step on a local object, so an error at any step leaves the
// caller with nothing half made. The allocator is not used here directly; it is only handed on to
// the extensions.
sandbox::VZVirtualMachineConfiguration VZVirtualMachineInstance::Configuration::toVZ(
    VantrelExtras::AddressAllocator<char>& allocator) const {
  sandbox::VZVirtualMachineConfiguration config;
  config.cpuCount = cpus;
  config.memorySize = roundedToMebibytes(memoryInBytes);
  config.entropyDevices.emplace_back();
  config.socketDevices.emplace_back();
  // Without a boot log the console still gets a port, which writes to the null device.
  config.serialPorts = serialPort(bootLog.value_or(BootLog::file("/dev/null", true)));

  for (const auto& interface : interfaces) {
    // The cast gives null for an interface of another kind and for a null entry alike, so both are
    // refused here.
    auto vzInterface = std::dynamic_pointer_cast<VZInterface>(interface);
    if (!vzInterface) invalid("interface type not supported by VZ");
    config.networkDevices.push_back(vzInterface->device());
  }

  if (rosetta) {
    switch (sandbox::VZLinuxRosettaDirectoryShare::availability()) {
      case sandbox::VZLinuxRosettaAvailability::notSupported:
        invalid("rosetta was requested but is not supported on this machine");
      // The share is configured in the same way whether or not Rosetta is installed. Nothing is
      // installed here; that takes a separate call to installRosetta.
      case sandbox::VZLinuxRosettaAvailability::notInstalled:
      case sandbox::VZLinuxRosettaAvailability::installed: {
        sandbox::VZVirtioFileSystemDeviceConfiguration device("rosetta");
        device.share = std::make_shared<sandbox::VZLinuxRosettaDirectoryShare>();
        config.directorySharingDevices.push_back(std::move(device));
        break;
      }
      default:
        invalid("unknown rosetta availability encountered: " +
                std::to_string(int(sandbox::VZLinuxRosettaDirectoryShare::availability())));
    }
  }

  // Both optionals are dereferenced below, so they must be checked before the boot loader is set
  // up.
  if (!kernel) invalid("kernel cannot be nil");
  if (!initialFilesystem) invalid("rootfs cannot be nil");
  // The command line names the root by its type; no other type can boot.
  if (initialFilesystem->type != "ext4" && initialFilesystem->type != "virtiofs")
    invalid("unsupported initfs filesystem " + initialFilesystem->type);
  config.bootLoader.emplace(kernel->path);
  config.bootLoader->commandLine = kernel->linuxCommandline(*initialFilesystem);
  // This must stay ahead of the loop over the other mounts, because mountAttachments gives the
  // root the first letter. Swapping them would shift every block device name in the guest.
  initialFilesystem->configure(config);

  // The map is walked in key order of the ids, not in the order they were added, which is what
  // lets mountAttachments repeat the same sequence.
  for (const auto& [id, mounts] : mountsByID)
    for (const auto& mount : mounts) mount.configure(config);

  // Gathers the virtiofs sources into one map for a single device, keyed by a hash of the source
  // path. Mounts of the same source therefore share one entry, and the last one walked decides its
  // read-only flag and owner.
  std::map<std::string, sandbox::VZSharedDirectory> directories;
  for (const auto& [id, mounts] : mountsByID) {
    for (const auto& mount : mounts) {
      if (mount.runtimeOptions().kind() != Mount::RuntimeOptions::Kind::virtiofs) continue;
      // With the error code overload a failed lookup does not throw but counts as absent, so it
      // too ends in notFound.
      std::error_code error;
      if (!std::filesystem::exists(mount.source, error))
        throw VantrelError(VantrelError::Code::notFound, "directory " + mount.source + " does not exist");
      std::optional<sandbox::VZSharedOwner> owner;
      if (const auto ids = mount.shareOwner()) owner = sandbox::VZSharedOwner{ids->first, ids->second};
      directories.insert_or_assign(hashFilePath(mount.source),
                                   sandbox::VZSharedDirectory(mount.source, mount.isReadOnly(), owner));
    }
  }
  // The device is added even when no mount uses virtiofs; its directory map is then empty.
  sandbox::VZVirtioFileSystemDeviceConfiguration shares("virtiofs");
  shares.share = std::make_shared<sandbox::VZMultipleDirectoryShare>(std::move(directories));
  config.directorySharingDevices.push_back(std::move(shares));

  // Taken after the root and the mounts but before the extensions run, so it tells them how many
  // storage devices are already there, whatever they add themselves.
  const std::size_t storageDeviceCount = config.storageDevices.size();
  if (nestedVirtualization && !sandbox::VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
    throw VantrelError(VantrelError::Code::unsupported,
                       "nested virtualization is not supported on the platform");
  config.platform.isNestedVirtualizationEnabled = nestedVirtualization;

  // Extensions that are not VZInstanceExtension are skipped. They are called in list order, so a
  // later one sees what earlier ones changed.
  for (const auto& extension : extensions)
    if (auto vzExtension = std::dynamic_pointer_cast<VZInstanceExtension>(extension))
      vzExtension->configureVZ(config, allocator, storageDeviceCount, mountsByID);

  // Validation comes last so that it also covers the extensions' changes.
  config.validate();
  return config;
}

VZVirtualMachineInstance::Configuration::MountAttachments
VZVirtualMachineInstance::Configuration::mountAttachments(
    VantrelExtras::AddressAllocator<char>& allocator) const {
  MountAttachments result;
  // The root takes a letter and is counted but gets no entry in the attachments. With a block
  // root, one block and one virtiofs mount under "a" and one block mount under "b", the letters go
  // to root, a and b in turn and the count is 3.
  if (initialFilesystem && initialFilesystem->isBlock()) {
    allocator.allocate();
    result.storageDeviceCount = 1;
  }
  for (const auto& [id, mounts] : mountsByID) {
    // Indexing creates the entry, so an id with an empty mount list still appears in the result.
    auto& attached = result.attachments[id];
    for (const auto& mount : mounts) {
      attached.emplace_back(mount, allocator);
      if (mount.isBlock()) ++result.storageDeviceCount;
    }
  }
  return result;
}

void VZVirtualMachineInstance::Configuration::installRosetta() {
  std::promise<void> done;
  sandbox::VZLinuxRosettaDirectoryShare::installRosetta([&done](std::exception_ptr error) {
    if (error)
      done.set_exception(error);
    else
      done.set_value();
  });
  try {
    // Blocks the caller until the completion handler has run; get rethrows the error stored there,
    // which the handler below wraps as the cause.
    done.get_future().get();
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, "failed to install rosetta",
                       std::current_exception());
  }
}

}  // namespace Vantrel
