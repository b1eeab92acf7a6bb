/*
 * Resolves an image from its root digest down to its index, manifests and configs, reading each
 * document from the content store. For one platform, config calls manifest, which calls entry,
 * which calls index; the decoded documents are not kept, so each call reads them again.
 * referencedDigests walks the whole tree instead, and getContent consults that walk before it
 * returns a blob. The direct path throws on missing content, while the walk passes over unreadable
 * documents below the root.
 */
#include "Vantrel/Image/Image.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "JSONCoding/JSONCoding.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace Vantrel {

namespace {

using VantrelOCI::Descriptor;
using VantrelOCI::Index;
using VantrelOCI::Manifest;

VantrelError missingContent(const std::string& digest) {
  return VantrelError(VantrelError::Code::notFound, "content with digest " + digest);
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string optionalText(const std::optional<std::string>& value) {
  return value ? "Optional(" + quoted(*value) + ")" : "nil";
}

std::string optionalList(const std::optional<std::vector<std::string>>& values) {
  if (!values) return "nil";
  std::string text = "Optional([";
  // Features a and b give Optional(["a", "b"]); an empty list gives Optional([]), which stays
  // distinct from nil.
  for (std::size_t i = 0; i < values->size(); ++i) text += (i ? ", " : "") + quoted((*values)[i]);
  return text + "])";
}

// Turns the error for a malformed digest into an empty result, so that one bad entry is skipped
// instead of ending the walk.
std::optional<std::string> encodingOrNothing(const std::string& digest) {
  try {
    return VantrelOCI::validatedDigestEncoding(digest);
  } catch (const VantrelError&) {
    return std::nullopt;
  }
}

// Collects the blobs below one document, depth first.
class ReferenceWalk {
 public:
  // Both references are kept, so the store and the list must outlive the walk. Names are appended,
  // leaving what the caller put there in front.
  ReferenceWalk(VantrelOCI::ContentStore& store, std::vector<std::string>& names)
      : store_(store), names_(names) {}

  void indexEntries(const Index& index) {
    for (const auto& entry : index.manifests) child(entry);
  }

  void manifestChildren(const Manifest& manifest) {
    for (const auto& layer : manifest.layers) appendIfValid(layer);
    appendIfValid(manifest.config);
  }

 private:
  void child(const Descriptor& entry) {
    const auto encoding = encodingOrNothing(entry.digest);
    if (!encoding) return;
    // Recorded before the blob is read, so a child missing from the store is still listed, and a
    // child met twice is listed twice.
    names_.push_back(*encoding);
    if (readsAsIndex(entry.mediaType)) {
      // Content addressing makes a cycle impossible, but a document listed
      // twice needs reading once.
      if (!visitedIndexes_.insert(*encoding).second) return;
      if (const auto index = read<Index>(entry.digest)) indexEntries(*index);
    } else if (readsAsManifest(entry.mediaType)) {
      if (const auto manifest = read<Manifest>(entry.digest)) manifestChildren(*manifest);
    }
  }

  void appendIfValid(const Descriptor& descriptor) {
    if (const auto encoding = encodingOrNothing(descriptor.digest)) names_.push_back(*encoding);
  }

  // None when the blob is missing or is not such a document.
  template <class T>
  std::optional<T> read(const std::string& digest) {
    const auto content = store_.get(digest);
    if (!content) return std::nullopt;
    // Only decoding errors are absorbed; an error thrown by the store itself still reaches the
    // caller.
    try {
      return content->decode<T>();
    } catch (const JSONCoding::DecodingError&) {
      return std::nullopt;
    }
  }

  VantrelOCI::ContentStore& store_;
  std::vector<std::string>& names_;
  std::set<std::string> visitedIndexes_;
};

}  // namespace

bool readsAsIndex(std::string_view mediaType) {
  return mediaType == VantrelOCI::MediaTypes::index ||
         mediaType == VantrelOCI::MediaTypes::dockerManifestList;
}

bool readsAsManifest(std::string_view mediaType) {
  return mediaType == VantrelOCI::MediaTypes::imageManifest ||
         mediaType == VantrelOCI::MediaTypes::dockerManifest;
}

std::string platformDump(const VantrelOCI::Platform& platform, std::string_view typeName) {
  return std::string(typeName) + "(osVersion: " + optionalText(platform.osVersion) +
         ", osFeatures: " + optionalList(platform.osFeatures) +
         ", variant: " + optionalText(platform.variant) + ", _rawOS: " + quoted(platform.os()) +
         ", _rawArch: " + quoted(platform.storedArchitecture()) + ")";
}

Image::Image(Description description, std::shared_ptr<VantrelOCI::ContentStore> contentStore)
    : contentStore_(std::move(contentStore)), description_(std::move(description)) {}

std::unique_ptr<VantrelOCI::Content> Image::requiredContent(const std::string& digest) const {
  // Turns an absent blob into a notFound error, so callers can dereference the result without a
  // test.
  auto content = contentStore_->get(digest);
  if (!content) throw missingContent(digest);
  return content;
}

Index Image::index() const {
  return requiredContent(digest())->decode<Index>();
}

std::optional<Descriptor> Image::entry(const VantrelOCI::Platform& platform) const {
  // The range binds to a member of the temporary index, which keeps the whole index alive for the
  // loop.
  for (const auto& candidate : index().manifests) {
    // The first match wins, and an entry without a platform is never chosen.
    if (candidate.platform && *candidate.platform == platform) return candidate;
  }
  return std::nullopt;
}

Manifest Image::manifest(const VantrelOCI::Platform& platform) const {
  const auto chosen = entry(platform);
  // The code here is unsupported, whereas descriptor reports the same miss as invalidArgument;
  // callers that test the code must know which one they called.
  if (!chosen) throw VantrelError(VantrelError::Code::unsupported, "platform " + platform.description());
  return requiredContent(chosen->digest)->decode<Manifest>();
}

VantrelOCI::Image Image::config(const VantrelOCI::Platform& platform) const {
  const Manifest chosen = manifest(platform);
  return requiredContent(chosen.config.digest)->decode<VantrelOCI::Image>();
}

Descriptor Image::descriptor(const VantrelOCI::Platform& platform) const {
  const auto chosen = entry(platform);
  if (!chosen)
    throw VantrelError(VantrelError::Code::invalidArgument, "unsupported platform " + platformDump(platform));
  return *chosen;
}

std::vector<std::string> Image::referencedDigests() const {
  // The root comes first and must have a valid digest, or this throws; below it, malformed digests
  // are merely skipped.
  std::vector<std::string> names{VantrelOCI::validatedDigestEncoding(digest())};
  ReferenceWalk walk(*contentStore_, names);
  // A root recorded as a manifest (through create) is walked as one; any
  // other root is read as an index, as index() reads it.
  if (readsAsManifest(mediaType())) {
    walk.manifestChildren(requiredContent(digest())->decode<Manifest>());
  } else {
    walk.indexEntries(index());
  }
  return names;
}

std::unique_ptr<VantrelOCI::Content> Image::getContent(const std::string& digest) const {
  // Checked first, so a malformed digest throws before the walk starts. The encoding is also the
  // form in which referencedDigests lists its names, so the search must use it and not the full
  // digest.
  const std::string encoding = VantrelOCI::validatedDigestEncoding(digest);
  const auto referenced = referencedDigests();
  if (std::find(referenced.begin(), referenced.end(), encoding) == referenced.end())
    throw VantrelError(VantrelError::Code::internalError,
                       "image " + reference() + " does not reference digest " + digest);
  return requiredContent(digest);
}

}  // namespace Vantrel
