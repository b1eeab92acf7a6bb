// The content descriptor: media type, digest and size of one piece of
// content, with optional locations, annotations, platform and artifact type.
// Reading one from JSON validates the digest and refuses a negative size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Platform.h"

namespace VantrelOCI {

struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<Platform> platform;
  std::optional<std::string> artifactType;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// The descriptors, in order, that carry no platform or one the matcher accepts.
std::vector<Descriptor> filterPlatforms(const std::function<bool(const Platform&)>& matcher,
                                        const std::vector<Descriptor>& descriptors);

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::Descriptor> : JSONCoding::RecordCoding<VantrelOCI::Descriptor> {
  using D = VantrelOCI::Descriptor;
  static constexpr auto fields() {
    return std::tuple{field("mediaType", &D::mediaType),
                      field("digest", &D::digest),
                      field("size", &D::size),
                      field("urls", &D::urls),
                      field("annotations", &D::annotations),
                      field("platform", &D::platform),
                      field("artifactType", &D::artifactType)};
  }
  // The digest and the size are read and checked first.
  static D decode(const Decoder& d);
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Descriptor>;
