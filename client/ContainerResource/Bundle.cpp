/*
 * Fills, changes, removes and measures a container's bundle directory. Creation runs in a fixed
 * order: directory, kernel, initial image, configuration, root filesystem, options. Each step
 * writes straight to disk and nothing is rolled back. The kernel record names the copy inside the
 * bundle, while an overriding root filesystem is recorded as given. The size walk stands apart and
 * takes any directory.
 */
#include "ContainerResource/Bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "VantrelError/VantrelError.h"

namespace ContainerResource {

namespace fs = std::filesystem;

Bundle Bundle::create(const fs::path& path, const Filesystem& initialFilesystem,
                      const Vantrel::Kernel& kernel,
                      const std::optional<ContainerConfiguration>& containerConfiguration,
                      const std::optional<Filesystem>& containerRootFilesystem,
                      const std::optional<ContainerCreateOptions>& options) {
  fs::create_directories(path);
  Bundle bundle(path);

  fs::path kernelCopy = bundle.filePath("kernel.bin");
  copyItem(kernel.path, kernelCopy);
  Vantrel::Kernel bundledKernel = kernel;
  // The record must name the copy; with the caller's path the bundle would still depend on the
  // source file.
  bundledKernel.path = kernelCopy;
  bundle.write("kernel.json", bundledKernel);

  // get_if gives null for a filesystem that is not a block image. Both checks come after the
  // kernel is written, so a rejected filesystem leaves a directory with the kernel in it.
  const auto* block = std::get_if<Filesystem::FSType::Block>(&initialFilesystem.type.value());
  if (!block)
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid filesystem type for initial filesystem");
  if (block->format != "ext4")
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "ext4 is the only supported format for initial filesystem");
  initialFilesystem.clone(bundle.filePath("initfs.ext4").string());

  if (containerConfiguration) bundle.set(*containerConfiguration);

  // The override wins over the given root filesystem, and the configuration's readOnly adds no
  // "ro" to it. With neither given, no rootfs.json is written here.
  if (options && options->rootFsOverride()) {
    bundle.setContainerRootFs(*options->rootFsOverride());
  } else if (containerRootFilesystem) {
    bundle.cloneContainerRootFs(*containerRootFilesystem,
                                containerConfiguration && containerConfiguration->readOnly);
  }

  if (options) bundle.write("options.json", *options);
  return bundle;
}

Filesystem Bundle::initialFilesystem() const {
  return Filesystem::block("ext4", filePath("initfs.ext4").string(), "/", {"ro"}, Filesystem::CacheMode::on,
                           Filesystem::SyncMode::fsync);
}

void Bundle::cloneContainerRootFs(const Filesystem& cloning, bool readonly) const {
  Filesystem record = cloning;
  // Changes the local copy, so the caller's filesystem keeps its options; the test keeps "ro" from
  // being listed twice.
  if (readonly && !ContainerResource::readonly(record.options)) record.options.push_back("ro");
  Filesystem cloned = record.clone(containerRootfsBlock().string());
  write("rootfs.json", cloned);
}

void Bundle::delete_() const {
  std::error_code error;
  // remove_all does not report a missing path, so absence is turned into an error first.
  // symlink_status does not follow links, so a dangling link counts as present and is removed.
  if (!fs::exists(fs::symlink_status(path_, error)))
    throw fs::filesystem_error("remove", path_,
                               error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
  fs::remove_all(path_);
}

std::uint64_t allocatedSize(const fs::path& directory) {
  std::uint64_t total = 0;
  // Directories still to be read wait in this list instead of in recursive calls, so deep trees do
  // not use up the stack.
  std::vector<fs::path> pending{directory};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
      const fs::path& item = it->path();
      if (item.filename().string().starts_with('.')) continue;
      struct stat status {};
      // lstat does not follow links: a link to a directory counts as the link itself and is not
      // entered, so linked cycles cannot trap the walk.
      if (lstat(item.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        pending.push_back(item);
        continue;
      }
      // st_blocks counts units of 512 bytes, not the filesystem's own blocks, so a sparse image
      // adds only what it occupies: 8 units add 4096 bytes.
      total += static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace ContainerResource
