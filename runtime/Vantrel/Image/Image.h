// One stored image: its reference, the descriptor of its root index and the
// content store holding its blobs. Every operation reads the store afresh and
// changes nothing, so an Image may be used from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelOCI/Content/ContentStore.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/Platform.h"

namespace Vantrel {

class Image {
 public:
  struct Description {
    std::string reference;
    VantrelOCI::Descriptor descriptor;

    const std::string& digest() const { return descriptor.digest; }
    const std::string& mediaType() const { return descriptor.mediaType; }

    friend bool operator==(const Description&, const Description&) = default;
  };

  Image(Description description, std::shared_ptr<VantrelOCI::ContentStore> contentStore);

  const Description& description() const { return description_; }
  const std::string& reference() const { return description_.reference; }
  const VantrelOCI::Descriptor& descriptor() const { return description_.descriptor; }
  const std::string& digest() const { return description_.digest(); }
  const std::string& mediaType() const { return description_.mediaType(); }

  // The root blob read as an index, whatever its media type says.
  VantrelOCI::Index index() const;
  // The first index entry whose platform equals `platform`, read as a
  // manifest; VantrelError unsupported "platform <os/arch>" when none does.
  VantrelOCI::Manifest manifest(const VantrelOCI::Platform& platform) const;
  VantrelOCI::Image config(const VantrelOCI::Platform& platform) const;
  // That index entry itself; VantrelError invalidArgument "unsupported
  // platform <platform dump>" when none matches.
  VantrelOCI::Descriptor descriptor(const VantrelOCI::Platform& platform) const;

  // The 64-hex names of every blob the image reaches, found the way an
  // import walks an image: the root, then by media type the entries of
  // indexes (nested ones included) and the configuration and layers of
  // manifests. Blobs missing from the store end their branch, as do
  // documents that do not decode; entries with invalid digests are left out.
  std::vector<std::string> referencedDigests() const;

  // A blob of this image; VantrelError internalError when the image does not
  // reference it, notFound when the store lacks it.
  std::unique_ptr<VantrelOCI::Content> getContent(const std::string& digest) const;

 private:
  std::unique_ptr<VantrelOCI::Content> requiredContent(const std::string& digest) const;
  std::optional<VantrelOCI::Descriptor> entry(const VantrelOCI::Platform& platform) const;

  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  Description description_;
};

// A platform written as its record: `typeName`(osVersion: nil, osFeatures:
// nil, variant: Optional("v8"), _rawOS: "linux", _rawArch: "arm64").
std::string platformDump(const VantrelOCI::Platform& platform, std::string_view typeName = "Platform");

// Whether an image walk reads a blob of this media type as an index (OCI
// index, Docker manifest list) or as a manifest (OCI or Docker manifest).
bool readsAsIndex(std::string_view mediaType);
bool readsAsManifest(std::string_view mediaType);

}  // namespace Vantrel
