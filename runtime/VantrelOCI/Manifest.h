// The image manifest (one image for one platform: its configuration and
// layers) and the image index (manifests, as a rule one per platform).
// Neither checks its schema version or media type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Descriptor.h"

namespace VantrelOCI {

struct Manifest {
  std::int64_t schemaVersion = 0;
  std::optional<std::string> mediaType;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<Descriptor> subject;
  std::optional<std::string> artifactType;
};

struct Index {
  std::int64_t schemaVersion = 0;
  // Not optional: a document without it reads as the empty text and is written back with it.
  std::string mediaType;
  std::vector<Descriptor> manifests;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<Descriptor> subject;
  std::optional<std::string> artifactType;
};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::Manifest> : JSONCoding::RecordCoding<VantrelOCI::Manifest> {
  using M = VantrelOCI::Manifest;
  static constexpr auto fields() {
    return std::tuple{field("schemaVersion", &M::schemaVersion),
                      field("mediaType", &M::mediaType),
                      field("config", &M::config),
                      field("layers", &M::layers),
                      field("annotations", &M::annotations),
                      field("subject", &M::subject),
                      field("artifactType", &M::artifactType)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Manifest>;

template <>
struct JSONCoding::Coding<VantrelOCI::Index> : JSONCoding::RecordCoding<VantrelOCI::Index> {
  using I = VantrelOCI::Index;
  static constexpr auto fields() {
    return std::tuple{field("schemaVersion", &I::schemaVersion),
                      field("mediaType", &I::mediaType, Presence::defaulted),
                      field("manifests", &I::manifests),
                      field("annotations", &I::annotations),
                      field("subject", &I::subject),
                      field("artifactType", &I::artifactType)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Index>;
