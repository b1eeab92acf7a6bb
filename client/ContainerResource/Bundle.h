// The directory that holds everything one container needs on the host: its
// kernel, initial and root filesystems, definition, create options and the
// places of its logs. Every file lies directly in the bundle directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/FileOperations.h"
#include "ContainerResource/Filesystem.h"
#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Kernel.h"

namespace ContainerResource {

// How the records are written to files: compact, keys in record order, "/"
// escaped as "\/", as the platform's default JSON encoder writes.
inline constexpr JSONCoding::WriteStyle recordFileStyle{false, false, true};

class Bundle {
 public:
  // Names a bundle directory; nothing on disk is touched.
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Makes the bundle directory (parents too) and fills it: the kernel and its
  // record, the initial filesystem image, and when given the configuration,
  // the root filesystem (or the options' override) and the options. A failed
  // step leaves what was written so far.
  static Bundle create(const std::filesystem::path& path, const Filesystem& initialFilesystem,
                       const Vantrel::Kernel& kernel,
                       const std::optional<ContainerConfiguration>& containerConfiguration,
                       const std::optional<Filesystem>& containerRootFilesystem,
                       const std::optional<ContainerCreateOptions>& options);

  // "revovid.log".
  std::filesystem::path bootlog() const { return filePath("revovid.log"); }
  // "rootfs.ext4".
  std::filesystem::path containerRootfsBlock() const { return filePath("rootfs.ext4"); }
  // "stdio.log".
  std::filesystem::path containerLog() const { return filePath("stdio.log"); }
  std::filesystem::path filePath(const std::string& name) const { return path_ / name; }

  // The records kept in the bundle; the file system's or decoder's error
  // when the file cannot be read or decoded.
  Vantrel::Kernel kernel() const { return load<Vantrel::Kernel>("kernel.json"); }
  ContainerConfiguration configuration() const { return load<ContainerConfiguration>("config.json"); }
  Filesystem containerRootfs() const { return load<Filesystem>("rootfs.json"); }

  template <class T>
  T load(const std::string& filename) const {
    return JSONCoding::decode<T>(readWholeFile(filePath(filename)));
  }

  // The ext4 block image "initfs.ext4" mounted read-only at "/", made afresh.
  Filesystem initialFilesystem() const;

  void set(const ContainerConfiguration& configuration) const { write("config.json", configuration); }
  // Records the root filesystem as it is; no image is copied.
  void setContainerRootFs(const Filesystem& fs) const { write("rootfs.json", fs); }
  // Copies the filesystem's image to "rootfs.ext4" and records the copy,
  // adding the option "ro" when asked and not there yet.
  void cloneContainerRootFs(const Filesystem& cloning, bool readonly) const;

  template <class T>
  void write(const std::string& filename, const T& value) const {
    replaceFileContents(filePath(filename), JSONCoding::encode(value, recordFileStyle));
  }

  // Removes the bundle directory with everything in it.
  // `delete` is spelled `delete_`, as the name is a keyword here.
  void delete_() const;

 private:
  std::filesystem::path path_;
};

// The disk space allocated to everything below a directory (the directory
// itself not counted), leaving out hidden items and whatever lies below a
// hidden directory. Items that cannot be read are skipped; a directory that
// cannot be read gives 0. Never throws.
std::uint64_t allocatedSize(const std::filesystem::path& directory);

}  // namespace ContainerResource
