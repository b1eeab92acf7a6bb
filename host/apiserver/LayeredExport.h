// A container's filesystem as one tar archive: the image's ext4 snapshot,
// beneath the changes its overlay wrote into the writable layer's "diff"
// directory. What the layer holds replaces the image's entry of that path;
// a whiteout (a character device 0/0) hides the image's entry and all below
// it; an opaque directory (trusted.overlay.opaque "y") hides everything the
// image has below it.
#pragma once

#include <filesystem>
#include <optional>

namespace apiserver {

// `lower` and `upper` are ext4 images, `upper` the layer (none: the image
// alone). `scratch` is an existing directory for intermediate archives,
// which are removed again. The archive is written whole beside `archive` and
// renamed into place. Throws what reading or writing throws.
void exportLayeredFilesystem(const std::filesystem::path& lower,
                             const std::optional<std::filesystem::path>& upper,
                             const std::filesystem::path& archive, const std::filesystem::path& scratch);

}  // namespace apiserver
