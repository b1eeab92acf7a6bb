/*
 * Builds containers on disk and in memory from stored images, and tears them down again by id. The
 * constructors delegate to one that fixes the store and network and makes the containers
 * directory, and then set the VM manager, which the containers built here share. The create
 * overloads form a chain: a reference is resolved to an image, the image is unpacked into a fresh
 * directory, and the resulting mounts go to the last overload, which configures the container. The
 * id ties it together, naming both the directory and the network interface, so deletion needs
 * nothing else.
 */
#include "Vantrel/ContainerManager/ContainerManager.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/InitImage.h"
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "Vantrel/SystemPlatform.h"
#include "Vantrel/VZVirtualMachineManager.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/NamedGroupRegex.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOS/AtomicFile.h"

namespace Vantrel {

namespace fs = std::filesystem;

namespace {

// Makes the store's own directory too when missing. It has to run before any container is created,
// because createContainerRoot does not make parents.
void createRootDirectory(const fs::path& path) {
  fs::create_directories(path / ContainerManager::containersDirectory);
}

// The directory of one container; never with parents, never one that exists.
fs::path createContainerRoot(const fs::path& path) {
  // create_directory returns false, without an error, for a directory that is already there;
  // turning that into an exception keeps two containers from sharing one directory.
  if (!fs::create_directory(path))
    throw fs::filesystem_error("container directory exists", path,
                               std::make_error_code(std::errc::file_exists));
  return path;
}

Mount createEmptyFilesystem(const fs::path& path, std::uint64_t size) {
  // symlink_status does not follow links, so even a dangling link at this path counts as existing
  // and is refused.
  if (fs::exists(fs::symlink_status(path)))
    throw VantrelError(VantrelError::Code::exists, "filesystem already exists at " + path.string());
  VantrelEXT4::EXT4::Formatter formatter(path.string(), 4096, size);
  formatter.close();
  return Mount::block("ext4", path.string(), "/");
}

// Returns at most the first 256 bytes, and an empty string when the file can't be opened. That is
// ample for a digest: "sha256:" plus 64 hex digits is 71 characters.
std::string readSmallFile(const fs::path& path) {
  std::ifstream file(path);
  if (!file) return {};
  std::string text(256, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

}  // namespace

// Throws unless the id passes the path test, the length limit and the name pattern, in that order.
// The pattern's "+" demands a second character, so "a" is refused while "a1" passes.
void ContainerManager::checkID(const std::string& id) {
  // The container name rule, plus what would take a path elsewhere.
  static const VantrelOCI::NamedGroupRegex rule("^[a-zA-Z0-9][a-zA-Z0-9_.-]+$");
  const bool pathSafe =
      id != "." && id != ".." && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
  // The limit counts grapheme clusters rather than bytes: 63 pass, 64 do not.
  bool valid = pathSafe && VantrelOCI::graphemeClusterCount(id) <= 63;
  if (valid) {
    // A failure inside the matcher counts as an invalid id, so callers see invalidArgument and not
    // the matcher's own exception.
    try {
      valid = rule.matchesEntirely(id);
    } catch (const std::exception&) {
      valid = false;
    }
  }
  if (!valid) {
    std::string shown = id;
    // A NUL would cut the message short wherever it is read as a C string.
    std::replace(shown.begin(), shown.end(), '\0', '?');
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid container id '" + shown + "'");
  }
}

std::shared_ptr<ImageStore> ContainerManager::storeAt(const std::optional<fs::path>& root) {
  // The default store is not owned here, so the pointer gets a deleter that does nothing; the
  // usual one would destroy the store along with the last manager.
  if (!root) return std::shared_ptr<ImageStore>(&ImageStore::defaultStore(), [](ImageStore*) {});
  return std::make_shared<ImageStore>(*root);
}

ContainerManager::ContainerManager(std::shared_ptr<ImageStore> imageStore, std::shared_ptr<Network> network)
    : imageStore_(std::move(imageStore)), network_(std::move(network)) {
  createRootDirectory(imageStore_->path());
}

ContainerManager::ContainerManager(const Kernel& kernel, const Mount& initfs,
                                   std::shared_ptr<ImageStore> imageStore, std::shared_ptr<Network> network,
                                   bool rosetta, bool nestedVirtualization)
    : ContainerManager(std::move(imageStore), std::move(network)) {
  vmm_ = std::make_shared<VZVirtualMachineManager>(kernel, initfs, rosetta, nestedVirtualization);
}

ContainerManager::ContainerManager(const Kernel& kernel, const Mount& initfs,
                                   const std::optional<fs::path>& root, std::shared_ptr<Network> network,
                                   bool rosetta, bool nestedVirtualization)
    : ContainerManager(kernel, initfs, storeAt(root), std::move(network), rosetta, nestedVirtualization) {}

ContainerManager::ContainerManager(const Kernel& kernel, const std::string& initfsReference,
                                   std::shared_ptr<ImageStore> imageStore, std::shared_ptr<Network> network,
                                   bool rosetta, bool nestedVirtualization)
    : ContainerManager(std::move(imageStore), std::move(network)) {
  // prepareInitfs reads imageStore_, which the delegated constructor has already set by the time
  // this body runs.
  vmm_ = std::make_shared<VZVirtualMachineManager>(kernel, prepareInitfs(initfsReference), rosetta,
                                                   nestedVirtualization);
}

ContainerManager::ContainerManager(const Kernel& kernel, const std::string& initfsReference,
                                   const std::optional<fs::path>& root, std::shared_ptr<Network> network,
                                   bool rosetta, bool nestedVirtualization)
    : ContainerManager(kernel, initfsReference, storeAt(root), std::move(network), rosetta,
                       nestedVirtualization) {}

ContainerManager::ContainerManager(std::shared_ptr<VirtualMachineManager> vmm,
                                   std::shared_ptr<Network> network)
    : ContainerManager(storeAt(std::nullopt), std::move(network)) {
  vmm_ = std::move(vmm);
}

// A half-written or stale init filesystem is never used: it is built under
// a temporary name and renamed into place, and the digest of the image it
// came from, recorded beside it afterwards, must match for it to be reused.
Mount ContainerManager::prepareInitfs(const std::string& reference) {
  const auto path = imageStore_->path() / initfsFile;
  const auto digestPath = imageStore_->path() / initfsDigestFile;
  const auto initImage = imageStore_->getInitImage(reference);
  const auto& digest = initImage.image().digest();
  // A missing digest file reads as empty and so fails the comparison, which leads to a rebuild.
  // The match is exact, so the file must hold the digest alone, without a trailing newline.
  if (fs::exists(path) && readSmallFile(digestPath) == digest)
    return Mount::block("ext4", path.string(), "/", {"ro"});

  std::error_code ignored;
  // The old digest goes before the filesystem is replaced. If the process stopped between the
  // rename and the new record, the old digest would otherwise vouch for a file made from another
  // image.
  fs::remove(digestPath, ignored);
  // Staying in the same directory lets the rename work within one filesystem, and the random part
  // keeps concurrent builds from writing to the same file.
  const auto temporary =
      imageStore_->path() / ("." + std::string(initfsFile) + "." +
                             VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower));
  try {
    initImage.initBlock(temporary, SystemPlatform::current());
    fs::rename(temporary, path);
  } catch (...) {
    // The error_code overload keeps a failed cleanup from replacing the exception being rethrown.
    fs::remove(temporary, ignored);
    throw;
  }
  VantrelOS::replaceFileAtomically(digestPath, digest);
  return Mount::block("ext4", path.string(), "/", {"ro"});
}

fs::path ContainerManager::containerRoot(const std::string& id) const {
  return imageStore_->path() / containersDirectory / id;
}

std::shared_ptr<LinuxContainer> ContainerManager::create(
    const std::string& id, const std::string& reference, std::uint64_t rootfsSizeInBytes,
    std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly, bool networking,
    const VantrelExtras::ProgressHandler& progress, const Configure& configuration) {
  // Checked before the lookup so that a bad id fails without pulling an image.
  checkID(id);
  const auto image = imageStore_->get(reference, true);
  return create(id, image, rootfsSizeInBytes, writableLayerSizeInBytes, readOnly, networking, progress,
                configuration);
}

std::shared_ptr<LinuxContainer> ContainerManager::create(
    const std::string& id, const Image& image, std::uint64_t rootfsSizeInBytes,
    std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly, bool networking,
    const VantrelExtras::ProgressHandler& progress, const Configure& configuration) {
  checkID(id);
  // Creating the directory also claims the id: a second call with the same id throws here, before
  // anything is unpacked.
  const auto directory = createContainerRoot(containerRoot(id));
  const auto rootfsPath = directory / "rootfs.ext4";
  std::optional<Mount> rootfs;
  try {
    rootfs = EXT4Unpacker(rootfsSizeInBytes, std::nullopt)
                 .unpack(image, VantrelOCI::Platform::current(), rootfsPath, progress);
  } catch (const VantrelError& error) {
    // Only an "exists" error is absorbed, and the file already at rootfsPath is then mounted as it
    // stands; other errors reach the caller.
    if (!error.isCode(VantrelError::Code::exists)) throw;
    rootfs = Mount::block("ext4", rootfsPath.string(), "/");
  }
  // Affects the root filesystem alone; a writable layer keeps its own options.
  if (readOnly) rootfs->options.push_back("ro");
  std::optional<Mount> writableLayer;
  if (writableLayerSizeInBytes)
    writableLayer = createEmptyFilesystem(directory / "writable.ext4", *writableLayerSizeInBytes);
  return create(id, image, *rootfs, writableLayer, networking, configuration);
}

std::shared_ptr<LinuxContainer> ContainerManager::create(const std::string& id, const Image& image,
                                                         const Mount& rootfs,
                                                         const std::optional<Mount>& writableLayer,
                                                         bool networking, const Configure& configuration) {
  checkID(id);
  const auto imageConfig = image.config(VantrelOCI::Platform::current());
  const auto bootLog = containerRoot(id) / "bootlog.log";
  return std::make_shared<LinuxContainer>(
      id, rootfs, writableLayer, vmm_, nullptr, [&](LinuxContainer::Configuration& config) {
        if (imageConfig.config) config.process = LinuxProcessConfiguration(*imageConfig.config);
        if (networking && network_) {
          // A network may return no interface, in which case the container keeps its default
          // interfaces and DNS settings.
          if (auto interface = network_->createInterface(id)) {
            config.interfaces = {interface};
            const auto gateway = interface->ipv4Gateway();
            if (!gateway)
              throw VantrelError(VantrelError::Code::invalidState,
                                 "missing ipv4 gateway for container " + id);
            DNS dns;
            dns.nameservers = {gateway->description()};
            config.dns = dns;
          }
        }
        config.bootLog = BootLog::file(bootLog, true);
        // Runs last, so the caller can override the process, interfaces, DNS and boot log set
        // above.
        if (configuration) configuration(config);
      });
}

// Gives back the interface but leaves the container's directory in place, unlike delete_.
void ContainerManager::releaseNetwork(const std::string& id) {
  if (network_) network_->releaseInterface(id);
}

void ContainerManager::delete_(const std::string& id) {
  checkID(id);
  // Comes before the directory check, so the interface is released even when the directory turns
  // out to be missing and the call throws.
  if (network_) network_->releaseInterface(id);
  const auto directory = containerRoot(id);
  if (!fs::exists(fs::symlink_status(directory)))
    throw fs::filesystem_error("no such container directory", directory,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  fs::remove_all(directory);
}

}  // namespace Vantrel
