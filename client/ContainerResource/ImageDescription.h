// One image as the platform knows it: its reference text and the descriptor
// of its top-level content.
#pragma once

#include <string>
#include <utility>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Descriptor.h"

namespace ContainerResource {

// The two parts can be read but not changed one by one; only assigning a whole object replaces
// them.
class ImageDescription {
 public:
  ImageDescription(std::string reference, VantrelOCI::Descriptor descriptor)
      : reference_(std::move(reference)), descriptor_(std::move(descriptor)) {}

  const std::string& reference() const { return reference_; }
  const VantrelOCI::Descriptor& descriptor() const { return descriptor_; }
  // The text lives in the stored descriptor, so the returned reference is valid only as long as
  // this object is.
  const std::string& digest() const { return descriptor_.digest; }
  const std::string& mediaType() const { return descriptor_.mediaType; }

 private:
  std::string reference_;
  VantrelOCI::Descriptor descriptor_;
};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::ImageDescription> {
  static void encode(Encoder& e, const ContainerResource::ImageDescription& value) {
    e.encode("reference", value.reference());
    e.encode("descriptor", value.descriptor());
  }
  static ContainerResource::ImageDescription decode(const Decoder& d) {
    d.requireObject();
    // Decoded into a local first because C++ leaves the order of constructor arguments open; this
    // way a record with both members broken always fails on the reference.
    auto reference = d.decode<std::string>("reference");
    return ContainerResource::ImageDescription(std::move(reference),
                                               d.decode<VantrelOCI::Descriptor>("descriptor"));
  }
};
