// The application's display records of images, volumes and networks, with
// its rules for image names: the short name shown, repository and tag, the
// equivalent forms of a typed reference, and whether an image runs here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnwick/Models/ContainerRecord.h"

namespace ContainerAPIClient {
class ClientImage;
}
namespace ContainerResource {
struct VolumeConfiguration;
class NetworkResource;
}  // namespace ContainerResource

namespace Tarnwick {

struct ImageRecord {
  struct Variant {
    std::string display;  // "<os>/<architecture>"
    std::int64_t size = 0;
    friend bool operator==(const Variant&, const Variant&) = default;
  };

  enum class Compatibility { unknown, native, emulated, incompatible };

  std::string id;
  std::string name;
  std::optional<std::string> digest;
  std::int64_t totalSize = 0;
  std::vector<std::string> platforms;
  std::vector<Variant> variants;

  ImageRecord() = default;
  // Reads the image's index and size through the images service; what cannot
  // be read is left empty (no variants) or zero (size).
  explicit ImageRecord(const ContainerAPIClient::ClientImage& client);
  // The same from an already read index (none when it could not be read).
  ImageRecord(std::string name, std::string digest, const std::vector<Variant>& variants,
              std::int64_t totalSize);

  // The name without "docker.io/library/" or "docker.io/".
  static std::string shortName(const std::string& name);
  std::string repository() const;
  std::string tag() const;
  static std::string withImplicitLatestTag(const std::string& reference);
  static std::set<std::string> referenceAliases(const std::string& reference);
  bool matches(const std::string& reference) const;
  Compatibility compatibility(const std::string& hostArch) const;

  friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

struct VolumeRecord {
  std::string id;
  std::string name;
  std::optional<std::string> createdISO;
  std::optional<std::string> format;
  std::optional<std::string> source;
  std::optional<std::int64_t> sizeInBytes;

  VolumeRecord() = default;
  explicit VolumeRecord(const ContainerResource::VolumeConfiguration& configuration);

  // The component after the last "volumes" of a source path whose last
  // component ends in ".img".
  static std::optional<std::string> volumeName(const std::optional<std::string>& source);

  friend bool operator==(const VolumeRecord&, const VolumeRecord&) = default;
};

struct NetworkRecord {
  std::string id;
  std::string name;
  bool isBuiltin = false;
  std::optional<std::string> createdISO;
  std::optional<std::string> subnet;
  std::optional<std::string> mode;

  NetworkRecord() = default;
  explicit NetworkRecord(const ContainerResource::NetworkResource& resource);

  friend bool operator==(const NetworkRecord&, const NetworkRecord&) = default;
};

}  // namespace Tarnwick

TARNWICK_RECORD_CODING(ImageRecord::Variant, field("display", &R::display), field("size", &R::size))
TARNWICK_RECORD_CODING(ImageRecord, field("id", &R::id), field("name", &R::name), field("digest", &R::digest),
                       field("totalSize", &R::totalSize), field("platforms", &R::platforms),
                       field("variants", &R::variants))
TARNWICK_RECORD_CODING(VolumeRecord, field("id", &R::id), field("name", &R::name),
                       field("createdISO", &R::createdISO), field("format", &R::format),
                       field("source", &R::source), field("sizeInBytes", &R::sizeInBytes))
TARNWICK_RECORD_CODING(NetworkRecord, field("id", &R::id), field("name", &R::name),
                       field("isBuiltin", &R::isBuiltin), field("createdISO", &R::createdISO),
                       field("subnet", &R::subnet), field("mode", &R::mode))
