// The content that refers to a manifest through its subject field, from the
// registry's referrers endpoint or, where a registry has none, from the
// index stored under the tag derived from the subject's digest.
#include <algorithm>

#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/MediaTypes.h"

namespace VantrelOCI {

namespace {

Index emptyIndex() {
  Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(MediaTypes::index);
  return index;
}

}  // namespace

Index RegistryClient::referrers(const std::string& name, const std::string& digest,
                                const std::optional<std::string>& artifactType) const {
  URLComponents components = contentComponents(name, "referrers", digest);
  if (artifactType) components.queryItems = std::vector<URLQueryItem>{{"artifactType", *artifactType}};
  return request(components, "GET", nullptr, Headers{{"Accept", std::string(MediaTypes::index)}},
                 [&](HttpResponse& response) -> Index {
                   if (response.statusCode() == 404) return referrersTagFallback(name, digest, artifactType);
                   if (response.statusCode() != 200) throwInvalidStatus(components, response);
                   return collectJSONDocument<Index>(response, static_cast<std::uint64_t>(bufferSize_));
                 });
}

Index RegistryClient::referrersTagFallback(const std::string& name, const std::string& digest,
                                           const std::optional<std::string>& artifactType) const {
  std::string tag = digest;
  std::replace(tag.begin(), tag.end(), ':', '-');
  Index stored;
  try {
    const Descriptor descriptor = resolve(name, tag);
    stored = decodeJSONDocument<Index>(fetchDocument(name, descriptor));
  } catch (...) {
    // Whatever goes wrong here means no referrers the caller can use.
    return emptyIndex();
  }
  if (!artifactType) return stored;
  Index filtered = emptyIndex();
  for (const auto& entry : stored.manifests)
    if (entry.artifactType == artifactType) filtered.manifests.push_back(entry);
  return filtered;
}

}  // namespace VantrelOCI
