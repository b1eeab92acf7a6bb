/*
 * Derives an image record's id and labels from its top-level descriptor, tests names by parsing
 * them, and converts the record and its two nested parts to and from JSON. The id is computed on
 * each call and not stored, so a decoded record gets its id from the decoded descriptor. Coding
 * the whole record hands the configuration and the variants to their own codings here.
 */
#include "ContainerResource/ImageResource.h"

#include "ContainerResource/ManagedResource.h"
#include "VantrelOCI/Reference.h"

namespace ContainerResource {

// The build stops here if a change to the class drops or alters an operation the concept asks for.
static_assert(ManagedResource<ImageResource>);

// The fallback reads the member configuration_, as the parameter has been moved from by then. This
// relies on configuration_ being declared before displayReference_ in the class.
ImageResource::ImageResource(ImageConfiguration configuration, std::vector<Variant> variants,
                             std::optional<std::string> displayReference)
    : configuration_(std::move(configuration)),
      variants_(std::move(variants)),
      displayReference_(displayReference ? std::move(*displayReference) : configuration_.name) {}

std::string ImageResource::id() const {
  const std::string& digest = configuration_.descriptor.digest;
  // For "sha256:ab12" the colon is at 6 and the id is "ab12"; a digest with no colon is returned
  // whole.
  std::size_t colon = digest.find(':');
  return colon == std::string::npos ? digest : digest.substr(colon + 1);
}

ResourceLabels ImageResource::labels() const {
  // Absent annotations are treated as an empty map, so orEmpty() has a map to work on in either
  // case.
  return ResourceLabels::orEmpty(configuration_.descriptor.annotations.value_or(ResourceLabels::Map{}));
}

std::string ImageResource::generateId() {
  return generateDefaultId();
}

bool ImageResource::nameValid(std::string_view name) {
  try {
    // The parsed reference is thrown away, as only the absence of an exception counts.
    VantrelOCI::Reference::parse(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::ImageResource;
using ImageConfiguration = ImageResource::ImageConfiguration;
using Variant = ImageResource::Variant;

void Coding<ImageConfiguration>::encode(Encoder& e, const ImageConfiguration& value) {
  e.encode("creationDate", value.creationDate());
  e.encode("name", value.name);
  e.encode("descriptor", value.descriptor);
}

ImageConfiguration Coding<ImageConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  // The locals fix the reading order as date, name, descriptor, which decides the error shown when
  // several members are bad.
  auto creationDate = d.decode<Date>("creationDate");
  auto name = d.decode<std::string>("name");
  return ImageConfiguration(creationDate, std::move(name), d.decode<VantrelOCI::Descriptor>("descriptor"));
}

void Coding<Variant>::encode(Encoder& e, const Variant& value) {
  e.encode("platform", value.platform());
  e.encode("digest", value.digest());
  e.encode("size", value.size());
  e.encode("config", value.config());
}

Variant Coding<Variant>::decode(const Decoder& d) {
  d.requireObject();
  auto platform = d.decode<VantrelOCI::Platform>("platform");
  auto digest = d.decode<std::string>("digest");
  auto size = d.decode<std::int64_t>("size");
  return Variant(std::move(platform), std::move(digest), size, d.decode<VantrelOCI::Image>("config"));
}

void Coding<ImageResource>::encode(Encoder& e, const ImageResource& value) {
  e.encode("id", value.id());
  e.encode("configuration", value.configuration());
  e.encode("variants", value.variants());
}

ImageResource Coding<ImageResource>::decode(const Decoder& d) {
  d.requireObject();
  auto configuration = d.decode<ImageConfiguration>("configuration");
  return ImageResource(std::move(configuration), d.decode<std::vector<Variant>>("variants"));
}

}  // namespace JSONCoding
