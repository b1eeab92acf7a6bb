// How stored images are shown as rows of `image list`: the plain row of an
// image record (name, tag, digest) and the detailed rows, one per platform,
// of `image list --verbose`.
#pragma once

#include <string>
#include <vector>

#include "ContainerResource/ImageResource.h"

namespace ContainerCommands {

// An image record as a row of the plain table.
struct PrintableImage {
  ContainerResource::ImageResource image;

  static std::vector<std::string> tableHeader() { return {"NAME", "TAG", "DIGEST"}; }
  // The display reference's name and tag ("<none>" without a tag, and the
  // whole text as the name when it does not parse), the trimmed digest.
  std::vector<std::string> tableRow() const;
  // The stored reference, not the display form.
  std::string quietValue() const { return image.configuration().name; }
};

struct VerboseImageRow {
  std::string name;
  std::string tag;
  std::string indexDigest;
  std::string os;
  std::string arch;
  std::string variant;
  std::string fullSize;
  std::string created;
  std::string manifestDigest;

  static std::vector<std::string> tableHeader() {
    return {"NAME",      "TAG",     "INDEX DIGEST",   "OS", "ARCH", "VARIANT",
            "FULL SIZE", "CREATED", "MANIFEST DIGEST"};
  }
  std::vector<std::string> tableRow() const {
    return {name, tag, indexDigest, os, arch, variant, fullSize, created, manifestDigest};
  }
  std::string quietValue() const { return name; }

  // One row per variant of the image, in stored order, except the variants
  // whose OS and architecture are both "unknown" (attestations and the like).
  static std::vector<VerboseImageRow> rows(const ContainerResource::ImageResource& image);
};

}  // namespace ContainerCommands
