/*
 * Builds the display records of images, volumes and networks from the platform's objects, and
 * holds the rules for image names. Those rules build on each other: shortName removes the default
 * registry, tag and repository split what is left, and referenceAliases gathers the equivalent
 * spellings that matches compares. Platform texts such as "linux/arm64" are put together in
 * variantsOf, and compatibility looks them up in the same form. Image details that cannot be read
 * are replaced by empty values, so the image itself still gets a record.
 */
#include "Tarnwick/Models/ResourceRecords.h"

#include <algorithm>

#include "ContainerResource/Network.h"
#include "ContainerResource/Volume.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Tarnwick/Models/ISODates.h"
#include "VantrelOCI/Reference.h"

namespace Tarnwick {

namespace {

// A std::string so that shortName can append to it. It may be set up during static initialization,
// so shortName must not be called from the static initializers of other sources.
const std::string registryDomain(VantrelOCI::Reference::dockerHubDomain);

std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::vector<ImageRecord::Variant> variantsOf(const VantrelOCI::Index& index) {
  std::vector<ImageRecord::Variant> variants;
  for (const auto& manifest : index.manifests) {
    // Skips manifests that name no platform or the system "unknown", which is how build
    // attestations are commonly listed in an index; they are not variants one can run.
    if (!manifest.platform || manifest.platform->os() == "unknown") continue;
    variants.push_back({manifest.platform->os() + "/" + manifest.platform->architecture(), manifest.size});
  }
  return variants;
}

}  // namespace

ImageRecord::ImageRecord(std::string name, std::string digest, const std::vector<Variant>& variants,
                         std::int64_t totalSize)
    : id(digest), name(std::move(name)), digest(digest), totalSize(totalSize), variants(variants) {
  // Two variants may show the same text, for instance when they differ only in a part that the
  // display leaves out. platforms keeps each text once, in order of first appearance, while
  // variants keeps them all.
  for (const auto& variant : variants)
    if (std::find(platforms.begin(), platforms.end(), variant.display) == platforms.end())
      platforms.push_back(variant.display);
}

ImageRecord::ImageRecord(const ContainerAPIClient::ClientImage& client)
    : ImageRecord(
          client.reference(), client.digest(),
          [&] {
            // An unreadable index leaves the variants empty, which compatibility() reports as
            // unknown rather than incompatible. The size is read separately, so one can fail
            // without losing the other.
            try {
              return variantsOf(client.index());
            } catch (const std::exception&) {
              return std::vector<Variant>{};
            }
          }(),
          [&]() -> std::int64_t {
            try {
              return ContainerAPIClient::ClientImage::getFullImageSize(client);
            } catch (const std::exception&) {
              return 0;
            }
          }()) {}

std::string ImageRecord::shortName(const std::string& name) {
  std::string rest = name;
  // The 9 is the length of "/library/". Official images thus lose domain and namespace, while
  // other images on Docker Hub lose just the domain in the next step. Names from other registries
  // stay whole.
  if (startsWith(rest, registryDomain + "/library/")) rest = rest.substr(registryDomain.size() + 9);
  if (startsWith(rest, registryDomain + "/")) rest = rest.substr(registryDomain.size() + 1);
  return rest;
}

std::string ImageRecord::tag() const {
  // A tag needs at least two pieces: "alpine:3.20" gives "3.20", and plain "alpine" gives
  // "latest".
  const auto pieces = splitDroppingEmpty(shortName(name), ':');
  return pieces.size() < 2 ? "latest" : pieces.back();
}

std::string ImageRecord::repository() const {
  const auto shortened = shortName(name);
  const auto pieces = splitDroppingEmpty(shortened, ':');
  std::string joined;
  // Joins all pieces but the last, so "alpine:3.20" gives "alpine". A name with a single piece
  // leaves nothing to join and is returned as it is.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) joined += (i ? ":" : "") + pieces[i];
  return joined.empty() ? shortened : joined;
}

std::string ImageRecord::withImplicitLatestTag(const std::string& reference) {
  // A digest already fixes the exact image, so no tag is added.
  if (reference.find('@') != std::string::npos) return reference;
  const auto colon = reference.rfind(':');
  if (colon == std::string::npos) return reference + ":latest";
  const auto slash = reference.rfind('/');
  // A colon before the last slash belongs to a registry port, not to a tag: "localhost:5000/app"
  // becomes "localhost:5000/app:latest".
  if (slash != std::string::npos && slash > colon) return reference + ":latest";
  return reference;
}

std::set<std::string> ImageRecord::referenceAliases(const std::string& reference) {
  static constexpr const char* blanks = " \t\n\r\v\f";
  const auto first = reference.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const auto trimmed = reference.substr(first, reference.find_last_not_of(blanks) - first + 1);
  std::set<std::string> aliases;
  const auto add = [&](const std::string& text) {
    if (text.empty()) return;
    aliases.insert(text);
    aliases.insert(withImplicitLatestTag(text));
  };
  // Each spelling is added as written and with the implicit tag. "library/alpine" yields four
  // aliases: itself, "alpine", and both again with ":latest". The set absorbs repeats, such as
  // when shortening changes nothing.
  add(trimmed);
  const auto shortened = shortName(trimmed);
  add(shortened);
  if (startsWith(shortened, "library/")) add(shortened.substr(8));
  return aliases;
}

// True when the two alias sets share a spelling, so "alpine" matches an image stored under its
// full Docker Hub name with the tag latest. Blank text has no aliases and matches nothing.
bool ImageRecord::matches(const std::string& reference) const {
  const auto mine = referenceAliases(name);
  for (const auto& alias : referenceAliases(reference))
    if (mine.contains(alias)) return true;
  return false;
}

ImageRecord::Compatibility ImageRecord::compatibility(const std::string& hostArch) const {
  if (variants.empty()) return Compatibility::unknown;
  const auto has = [&](const std::string& platform) {
    return std::find(platforms.begin(), platforms.end(), platform) != platforms.end();
  };
  // A native variant is preferred. Only an arm64 host falls back to linux/amd64, as emulated; the
  // reverse pairing counts as incompatible.
  if (has("linux/" + hostArch)) return Compatibility::native;
  if (hostArch == "arm64" && has("linux/amd64")) return Compatibility::emulated;
  return Compatibility::incompatible;
}

VolumeRecord::VolumeRecord(const ContainerResource::VolumeConfiguration& configuration)
    : id(configuration.name),
      name(configuration.name),
      createdISO(isoPlain().string(configuration.creationDate)),
      format(configuration.format),
      source(configuration.source) {}

std::optional<std::string> VolumeRecord::volumeName(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  const auto components = splitDroppingEmpty(*source, '/');
  // Searches from the end, so the last "volumes" directory decides. For
  // "/data/volumes/db/disk.img" the reverse iterator's base() already points one past the match,
  // at "db", which is the name returned.
  const auto last = std::find(components.rbegin(), components.rend(), "volumes");
  if (last == components.rend()) return std::nullopt;
  const auto after = last.base();  // the component right after that "volumes"
  // A path that ends in "volumes" has no component for the name, and this test must come before
  // *after is read.
  if (after == components.end()) return std::nullopt;
  const auto& final = components.back();
  // Only a path to an .img file counts as a volume's image. The length test keeps size() - 4 from
  // wrapping around for short names.
  if (final.size() < 4 || final.compare(final.size() - 4, 4, ".img") != 0) return std::nullopt;
  return *after;
}

NetworkRecord::NetworkRecord(const ContainerResource::NetworkResource& resource)
    : id(resource.configuration().name()),
      name(resource.configuration().name()),
      isBuiltin(resource.isBuiltin()),
      createdISO(isoPlain().string(resource.configuration().creationDate())),
      mode(std::string(ContainerResource::rawValue(resource.configuration().mode()))) {
  // A network without an IPv4 subnet leaves the field at its default.
  if (resource.configuration().ipv4Subnet()) subnet = resource.configuration().ipv4Subnet()->description();
}

}  // namespace Tarnwick
