// An image as a managed record: who it is (creation date, name, top-level
// descriptor), what it holds per platform, and the reference shown to users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ContainerResource/ImageDescription.h"
#include "ContainerResource/ResourceLabels.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Platform.h"

namespace ContainerResource {

class ImageResource {
 public:
  class ImageConfiguration {
   public:
    ImageConfiguration(JSONCoding::Date creationDate, std::string name, VantrelOCI::Descriptor descriptor)
        : name(std::move(name)), descriptor(std::move(descriptor)), creationDate_(creationDate) {}
    ImageConfiguration(const ImageDescription& description, JSONCoding::Date creationDate)
        : ImageConfiguration(creationDate, description.reference(), description.descriptor()) {}

    JSONCoding::Date creationDate() const { return creationDate_; }

    // The image's reference text.
    std::string name;
    // The descriptor of the image's top-level content.
    VantrelOCI::Descriptor descriptor;

   private:
    JSONCoding::Date creationDate_;
  };

  class Variant {
   public:
    Variant(VantrelOCI::Platform platform, std::string digest, std::int64_t size, VantrelOCI::Image config)
        : platform_(std::move(platform)),
          digest_(std::move(digest)),
          size_(size),
          config_(std::move(config)) {}

    const VantrelOCI::Platform& platform() const { return platform_; }
    const std::string& digest() const { return digest_; }
    std::int64_t size() const { return size_; }
    const VantrelOCI::Image& config() const { return config_; }

   private:
    VantrelOCI::Platform platform_;
    std::string digest_;
    std::int64_t size_;
    VantrelOCI::Image config_;
  };

  // Without a display reference, the configuration's name is shown.
  ImageResource(ImageConfiguration configuration, std::vector<Variant> variants,
                std::optional<std::string> displayReference = std::nullopt);

  const ImageConfiguration& configuration() const { return configuration_; }
  const std::vector<Variant>& variants() const { return variants_; }
  const std::string& displayReference() const { return displayReference_; }

  // The descriptor's digest after its first ":", or the whole digest.
  std::string id() const;
  const std::string& name() const { return configuration_.name; }
  JSONCoding::Date creationDate() const { return configuration_.creationDate(); }
  // The descriptor's annotations, or the empty set when they break the label rules.
  ResourceLabels labels() const;

  static std::string generateId();
  // Whether the text parses as an image reference.
  static bool nameValid(std::string_view name);

 private:
  ImageConfiguration configuration_;
  std::vector<Variant> variants_;
  std::string displayReference_;
};

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::ImageResource::ImageConfiguration> {
  static void encode(Encoder& e, const ContainerResource::ImageResource::ImageConfiguration& value);
  static ContainerResource::ImageResource::ImageConfiguration decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::ImageResource::Variant> {
  static void encode(Encoder& e, const ContainerResource::ImageResource::Variant& value);
  static ContainerResource::ImageResource::Variant decode(const Decoder& d);
};

// "id" is written first and ignored on reading; the display reference does
// not travel, so a decoded record shows the configuration's name.
template <>
struct JSONCoding::Coding<ContainerResource::ImageResource> {
  static void encode(Encoder& e, const ContainerResource::ImageResource& value);
  static ContainerResource::ImageResource decode(const Decoder& d);
};
