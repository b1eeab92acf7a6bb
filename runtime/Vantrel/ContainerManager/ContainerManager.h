// Makes Linux containers out of stored images. Under the image store's
// directory R it keeps R/containers/<id> (the root filesystem unpacked into
// "rootfs.ext4", the optional empty "writable.ext4", the VM's "bootlog.log")
// and the shared init filesystem R/initfs.ext4. Optionally a network hands
// out one interface per container, whose gateway becomes its resolver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Vantrel/Image/Image.h"
#include "Vantrel/Kernel.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/Mount.h"
#include "Vantrel/Network.h"
#include "Vantrel/VirtualMachineManager.h"
#include "VantrelExtras/ProgressEvent.h"

namespace Vantrel {

class ImageStore;

class ContainerManager {
 public:
  using Configure = std::function<void(LinuxContainer::Configuration&)>;

  // The init filesystem as given.
  ContainerManager(const Kernel& kernel, const Mount& initfs, std::shared_ptr<ImageStore> imageStore,
                   std::shared_ptr<Network> network = nullptr, bool rosetta = false,
                   bool nestedVirtualization = false);
  // A store at `root`, or the default store when absent.
  ContainerManager(const Kernel& kernel, const Mount& initfs,
                   const std::optional<std::filesystem::path>& root,
                   std::shared_ptr<Network> network = nullptr, bool rosetta = false,
                   bool nestedVirtualization = false);
  // The init filesystem made from the init image `initfsReference` (pulled
  // when not stored) into R/initfs.ext4, or reused when the digest recorded
  // beside it is that image's.
  ContainerManager(const Kernel& kernel, const std::string& initfsReference,
                   std::shared_ptr<ImageStore> imageStore, std::shared_ptr<Network> network = nullptr,
                   bool rosetta = false, bool nestedVirtualization = false);
  ContainerManager(const Kernel& kernel, const std::string& initfsReference,
                   const std::optional<std::filesystem::path>& root,
                   std::shared_ptr<Network> network = nullptr, bool rosetta = false,
                   bool nestedVirtualization = false);
  // The default store and the given VM manager.
  explicit ContainerManager(std::shared_ptr<VirtualMachineManager> vmm,
                            std::shared_ptr<Network> network = nullptr);

  ImageStore& imageStore() const { return *imageStore_; }

  // Looks the image up (pulling it when missing) and continues as below.
  std::shared_ptr<LinuxContainer> create(const std::string& id, const std::string& reference,
                                         std::uint64_t rootfsSizeInBytes,
                                         std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly,
                                         bool networking, const VantrelExtras::ProgressHandler& progress = {},
                                         const Configure& configuration = {});
  // Makes R/containers/<id>, unpacks the image into its root filesystem,
  // formats the writable layer when a size is given, and builds the container.
  std::shared_ptr<LinuxContainer> create(const std::string& id, const Image& image,
                                         std::uint64_t rootfsSizeInBytes,
                                         std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly,
                                         bool networking, const VantrelExtras::ProgressHandler& progress = {},
                                         const Configure& configuration = {});
  // Builds the container on the caller's mounts.
  std::shared_ptr<LinuxContainer> create(const std::string& id, const Image& image, const Mount& rootfs,
                                         const std::optional<Mount>& writableLayer, bool networking,
                                         const Configure& configuration = {});

  void releaseNetwork(const std::string& id);
  // Releases the interface and removes R/containers/<id>.
  void delete_(const std::string& id);

  // VantrelError invalidArgument unless the id can name a directory of its
  // own under R/containers and passes the container name rule.
  static void checkID(const std::string& id);

  // The file names under R.
  static constexpr const char* containersDirectory = "containers";
  static constexpr const char* initfsFile = "initfs.ext4";
  // The digest of the init image R/initfs.ext4 was made from.
  static constexpr const char* initfsDigestFile = "initfs.ext4.digest";

 private:
  ContainerManager(std::shared_ptr<ImageStore> imageStore, std::shared_ptr<Network> network);
  static std::shared_ptr<ImageStore> storeAt(const std::optional<std::filesystem::path>& root);
  Mount prepareInitfs(const std::string& reference);
  std::filesystem::path containerRoot(const std::string& id) const;

  std::shared_ptr<ImageStore> imageStore_;
  std::shared_ptr<VirtualMachineManager> vmm_;
  std::shared_ptr<Network> network_;
};

}  // namespace Vantrel
