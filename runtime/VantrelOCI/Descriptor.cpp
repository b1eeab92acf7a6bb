/*
 * Selects descriptors by platform and reads a descriptor from JSON, checking the digest and the
 * size before the other members are decoded. A refusal from the digest parser is caught and
 * reported again at the "digest" member, so the error points into the document.
 */
#include "VantrelOCI/Descriptor.h"

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"

namespace VantrelOCI {

std::vector<Descriptor> filterPlatforms(const std::function<bool(const Platform&)>& matcher,
                                        const std::vector<Descriptor>& descriptors) {
  std::vector<Descriptor> kept;
  // The platform test comes first, so the matcher is not called for a descriptor without one.
  for (const auto& descriptor : descriptors)
    if (!descriptor.platform || matcher(*descriptor.platform)) kept.push_back(descriptor);
  return kept;
}

}  // namespace VantrelOCI

VantrelOCI::Descriptor JSONCoding::Coding<VantrelOCI::Descriptor>::decode(const Decoder& d) {
  d.requireObject();
  D value;
  value.digest = d.decode<std::string>("digest");
  try {
    // Only the check matters, so the result is dropped and `value.digest` keeps its full text. A
    // bare 64-digit digest is refused, since parsing wants the prefix.
    VantrelOCI::ParsedDigest::parsing(value.digest);
  } catch (const VantrelError& refusal) {
    d.member("digest").dataCorrupted("invalid content digest: " + refusal.description());
  }
  value.size = d.decode<std::int64_t>("size");
  if (value.size < 0)
    d.member("size").dataCorrupted("content size cannot be negative, got " + std::to_string(value.size));
  value.mediaType = d.decode<std::string>("mediaType");
  value.urls = d.decodeIfPresent<std::vector<std::string>>("urls");
  value.annotations = d.decodeIfPresent<std::map<std::string, std::string>>("annotations");
  value.platform = d.decodeIfPresent<VantrelOCI::Platform>("platform");
  value.artifactType = d.decodeIfPresent<std::string>("artifactType");
  return value;
}

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<VantrelOCI::Descriptor>;
