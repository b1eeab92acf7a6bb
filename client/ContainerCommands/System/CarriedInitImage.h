// The init image a platform install carries: the OCI archive the build
// writes at "share/container/init-image.tar" under the install root, holding
// one image, named by the default init image reference. `system start`
// loads it from there instead of pulling that reference.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ContainerCommands {

struct CarriedInitImage {
  std::filesystem::path archive;
  // The reference the archive names its image by.
  std::string reference;
  // The image's digest: it changes whenever the agent in it changes.
  std::string digest;

  static std::filesystem::path archivePath(const std::filesystem::path& installRoot);
  // None when the install has no archive; VantrelError invalidArgument when
  // the archive is not one image with a name.
  static std::optional<CarriedInitImage> read(const std::filesystem::path& installRoot);
  // The same for another image archive the install carries (the builder's).
  static std::optional<CarriedInitImage> readArchive(const std::filesystem::path& archive);
};

}  // namespace ContainerCommands
