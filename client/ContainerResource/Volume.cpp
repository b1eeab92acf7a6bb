/*
 * Converts volume records to JSON and back, checks volume names and words the errors of volume
 * operations. Reading builds a VolumeConfiguration first and wraps it in a VolumeResource, whose
 * id is the configuration's name. The name rule sits in VolumeStorage, and
 * VolumeResource::nameValid() forwards to it. Decoding does not apply that rule, so a caller that
 * needs a valid name has to check it separately.
 */
#include "ContainerResource/Volume.h"

#include "ContainerResource/ManagedResource.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace ContainerResource {

// Stops the build here when VolumeResource no longer meets the ManagedResource concept.
static_assert(ManagedResource<VolumeResource>);

namespace {

std::string describe(VolumeError::Kind kind, const std::string& value) {
  switch (kind) {
    case VolumeError::Kind::volumeNotFound:
      return "volume '" + value + "' not found";
    case VolumeError::Kind::volumeAlreadyExists:
      return "volume '" + value + "' already exists";
    case VolumeError::Kind::volumeInUse:
      return "volume '" + value +
             "' is currently in use and cannot be accessed by another container, or deleted";
    case VolumeError::Kind::invalidVolumeName:
      return "invalid volume name '" + value + "'";
    case VolumeError::Kind::driverNotSupported:
      return "volume driver '" + value + "' is not supported";
    case VolumeError::Kind::storageError:
      return "storage error: " + value;
  }
  // Reached only for a value outside the enumerators, which then gives the bare value as its text.
  return value;
}

}  // namespace

std::string VolumeResource::generateId() {
  return generateDefaultId();
}

bool VolumeResource::nameValid(std::string_view name) {
  return VolumeStorage::isValidVolumeName(name);
}

bool VolumeStorage::isValidVolumeName(std::string_view name) {
  static constexpr std::size_t maxLength = 255;
  try {
    // Length counts grapheme clusters, not bytes, and the pattern sets no upper limit of its own:
    // 255 passes here, 256 fails.
    if (VantrelOCI::graphemeClusterCount(name) > maxLength) return false;
    // Compiled by the first call that gets past the length check, then reused. If construction
    // throws, the name is rejected and the next call tries again.
    static const VantrelOCI::NamedGroupRegex pattern(volumeNamePattern);
    return pattern.matchesEntirely(name);
  } catch (const std::exception&) {
    return false;
  }
}

std::string VolumeStorage::generateAnonymousVolumeName() {
  return generateLowercaseUUID();
}

// The description is built from value_, since the parameter has been moved from by then. This
// relies on value_ being declared before description_.
VolumeError::VolumeError(Kind kind, std::string value)
    : kind_(kind), value_(std::move(value)), description_(describe(kind_, value_)) {}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::VolumeConfiguration;
using ContainerResource::VolumeResource;
using StringMap = std::map<std::string, std::string>;

void Coding<VolumeConfiguration>::encode(Encoder& e, const VolumeConfiguration& value) {
  e.encode("name", value.name);
  e.encode("driver", value.driver);
  e.encode("format", value.format);
  e.encode("source", value.source);
  e.encode("creationDate", value.creationDate);
  e.encode("labels", value.labels);
  e.encode("options", value.options);
  e.encodeIfPresent("sizeInBytes", value.sizeInBytes);
}

VolumeConfiguration Coding<VolumeConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto name = d.decode<std::string>("name");
  auto driver = d.decode<std::string>("driver");
  auto format = d.decode<std::string>("format");
  auto source = d.decode<std::string>("source");
  auto creationDate = d.decodeIfPresent<Date>("creationDate");
  // Read only when "creationDate" gave nothing, so that key wins when a record holds both.
  if (!creationDate) creationDate = d.decodeIfPresent<Date>("createdAt");
  auto labels = d.decode("labels", StringMap{});
  auto options = d.decode("options", StringMap{});
  auto sizeInBytes = d.decodeIfPresent<std::uint64_t>("sizeInBytes");
  return VolumeConfiguration(std::move(name), std::move(driver), std::move(format), std::move(source),
                             creationDate.value_or(Date::fromUnixSeconds(0)), std::move(labels),
                             std::move(options), sizeInBytes);
}

void Coding<VolumeResource>::encode(Encoder& e, const VolumeResource& value) {
  e.encode("id", value.id());
  e.encode("configuration", value.configuration());
}

VolumeResource Coding<VolumeResource>::decode(const Decoder& d) {
  d.requireObject();
  return VolumeResource(d.decode<VolumeConfiguration>("configuration"));
}

}  // namespace JSONCoding
