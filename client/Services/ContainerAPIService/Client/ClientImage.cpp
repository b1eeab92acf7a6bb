/*
 * Turns image operations into messages to the images service and wraps the descriptions that come
 * back as ClientImage values. Service calls build a request, send it and decode JSON from the
 * reply, while lookups by name fetch the whole image list and match it here. Index, manifest and
 * config are read through the image's content store, each blob giving the digest of the next.
 * Error codes steer control: fetch() pulls and getCreateSnapshot() unpacks only after notFound, so
 * changing the code a helper throws changes what they do.
 */
#include "Services/ContainerAPIService/Client/ClientImage.h"

#include <algorithm>
#include <cctype>

#include "Services/ContainerAPIService/Client/ImageVariantSize.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateClient.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRequest.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/Reference.h"

namespace ContainerAPIClient {

using ContainerImagesServiceClient::sendToImagesService;
using ContainerPersistence::ContainerSystemConfig;
using ContainerResource::ImageDescription;
using ContainerXPC::XPCMessage;
using Route = ContainerImagesServiceClient::ImagesServiceXPCRoute;
using Keys = ContainerImagesServiceClient::ImagesServiceXPCKeys;
using Code = VantrelError::Code;

namespace {

// The data under a key the caller needs; empty "<key> not received" when absent.
std::span<const std::uint8_t> received(const XPCMessage& reply, std::string_view key) {
  // The span owns nothing. Treat it as borrowed from the reply, which has to stay alive until the
  // data is decoded.
  const auto data = reply.dataNoCopy(key);
  if (!data) throw VantrelError(Code::empty, std::string(key) + " not received");
  return *data;
}

ClientImage receivedImage(const XPCMessage& reply) {
  return ClientImage(decodeJSON<ImageDescription>(received(reply, Keys::imageDescription)));
}

std::vector<ClientImage> receivedImages(const XPCMessage& reply) {
  std::vector<ClientImage> images;
  for (auto& description :
       decodeJSON<std::vector<ImageDescription>>(received(reply, Keys::imageDescriptions)))
    images.emplace_back(std::move(description));
  return images;
}

// The progress client of one request, when the caller wants progress.
std::optional<ProgressUpdateClient> progressFor(const ClientImage::ProgressHandler& handler,
                                                XPCMessage& request) {
  // The client is given the request itself, so it has to be made before the request is sent. It is
  // constructed in place inside the optional.
  if (!handler) return std::nullopt;
  return std::optional<ProgressUpdateClient>(std::in_place, handler, request);
}

// Sends the request with its progress client wired in; the client is
// finished only after `read` made a result of the reply.
template <class Read>
auto sendWithProgress(XPCMessage& request, const ClientImage::ProgressHandler& handler, Read read) {
  // If sending or reading throws, finish() is not called and the client is merely destroyed on the
  // way out.
  auto progress = progressFor(handler, request);
  auto result = read(sendToImagesService(request));
  if (progress) progress->finish();
  return result;
}

// "insecureFlag" of a pull or push to `host`: the unencrypted scheme.
void setScheme(XPCMessage& request, const std::string& host, RequestScheme scheme,
               const ContainerSystemConfig& config) {
  // The choice depends on the host and on the configured DNS domain, both of which go to
  // schemeFor().
  request.set(Keys::insecureFlag, scheme.schemeFor(host, config.dns().domain()) == RequestScheme::http);
}

std::string hostOf(const std::string& reference) {
  const auto domain = VantrelOCI::Reference::parse(reference)->domain();
  if (!domain)
    throw VantrelError(Code::invalidArgument, "could not extract host from reference " + reference);
  return *domain;
}

// The notFound code matters to fetch(), which takes a missing blob as a reason to pull the image
// again.
std::unique_ptr<VantrelOCI::Content> requiredContent(VantrelOCI::ContentStore& store,
                                                     const std::string& digest) {
  auto content = store.get(digest);
  if (!content) throw VantrelError(Code::notFound, "content with digest " + digest);
  return content;
}

// The image stored under the annotation of its name: the one candidate, or
// among several the one whose reference is that name too.
std::optional<ClientImage> findByImageName(const std::string& reference,
                                           const std::vector<ClientImage>& images) {
  // The name is normalized as it stands, without the configured registry in front; find() tries
  // that form afterwards.
  auto parsed = VantrelOCI::Reference::parse(reference);
  parsed->normalize();
  const std::string name = parsed->description();
  std::vector<const ClientImage*> candidates;
  for (const auto& image : images) {
    const auto& annotations = image.descriptor().annotations;
    if (!annotations) continue;
    const auto found = annotations->find(std::string(VantrelOCI::AnnotationKeys::vantrelImageName));
    if (found != annotations->end() && found->second == name) candidates.push_back(&image);
  }
  if (candidates.empty()) return std::nullopt;
  // A single candidate is taken even if its own reference differs from the name.
  if (candidates.size() == 1) return *candidates.front();
  for (const auto* candidate : candidates)
    if (candidate->reference() == name) return *candidate;
  // Several images carry the name and none has it as its reference: no guess is made, and find()
  // goes on to compare references.
  return std::nullopt;
}

std::optional<ClientImage> find(const std::string& reference, const std::vector<ClientImage>& images,
                                const ContainerSystemConfig& config) {
  // A match by annotation comes before any match by reference. After that the first image in list
  // order whose reference equals the text as given or its normalized form is taken.
  if (auto image = findByImageName(reference, images)) return image;
  const std::string normalized = ClientImage::normalizeReference(reference, config);
  for (const auto& image : images)
    if (image.reference() == reference || image.reference() == normalized) return image;
  return std::nullopt;
}

// The hub goes by two names, the one written in references and the one it resolves to; a
// configuration may hold either.
bool isHubDomain(const std::string& domain) {
  return domain == VantrelOCI::Reference::dockerHubDomain ||
         domain == VantrelOCI::Reference::resolveDomain(VantrelOCI::Reference::dockerHubDomain);
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ClientImage::ClientImage(ImageDescription description)
    : description_(std::move(description)),
      contentStore_(std::make_shared<ContainerImagesServiceClient::RemoteContentStoreClient>()) {}

std::vector<ClientImage> ClientImage::list() {
  return receivedImages(sendToImagesService(XPCMessage(Route::imageList)));
}

ClientImage ClientImage::get(const std::string& reference, const ContainerSystemConfig& config) {
  // Each call fetches the full list; for several names the overload below fetches it once.
  if (auto image = find(reference, list(), config)) return *image;
  throw VantrelError(Code::notFound, "image with reference " + reference);
}

ClientImage::FoundImages ClientImage::get(const std::vector<std::string>& names,
                                          const ContainerSystemConfig& config) {
  const auto images = list();
  FoundImages found;
  for (const auto& name : names) {
    std::optional<ClientImage> image;
    // A name that cannot be parsed throws in find(). Caught here, it ends up in `error` like an
    // unknown one, and the remaining names are still looked up. A name given twice gives two
    // results.
    try {
      image = find(name, images, config);
    } catch (const std::exception&) {
    }
    if (image)
      found.images.push_back(std::move(*image));
    else
      found.error.push_back(name);
  }
  return found;
}

ClientImage ClientImage::pull(const std::string& reference,
                              const std::optional<VantrelOCI::Platform>& platform, RequestScheme scheme,
                              const ContainerSystemConfig& config, const ProgressHandler& progressUpdate,
                              int maxConcurrentDownloads) {
  // Checked before anything is sent, so a bad count costs no request.
  if (maxConcurrentDownloads < 1)
    throw VantrelError(Code::invalidArgument,
                       "maximum number of concurrent downloads must be greater than 0, got " +
                           std::to_string(maxConcurrentDownloads));
  // Normalizing comes first because it fills in the registry when the reference names none, and
  // the host is taken from the result.
  const std::string normalized = normalizeReference(reference, config);
  const std::string host = hostOf(normalized);
  XPCMessage request(Route::imagePull);
  request.set(Keys::imageReference, normalized);
  if (platform) setJSON(request, Keys::ociPlatform, *platform);
  setScheme(request, host, scheme, config);
  request.set(Keys::maxConcurrentDownloads, std::int64_t(maxConcurrentDownloads));
  return sendWithProgress(request, progressUpdate, receivedImage);
}

ClientImage ClientImage::fetch(const std::string& reference,
                               const std::optional<VantrelOCI::Platform>& platform, RequestScheme scheme,
                               const ContainerSystemConfig& config, const ProgressHandler& progressUpdate,
                               int maxConcurrentDownloads) {
  try {
    ClientImage image = get(reference, config);
    // Reads the config for its errors only and drops the result. If the manifest or config blob is
    // not there, this throws notFound and the image is pulled. A platform the index does not list
    // gives unsupported instead, which goes to the caller without a pull.
    if (platform) image.config(*platform);
    return image;
  } catch (const VantrelError& error) {
    if (!error.isCode(Code::notFound)) throw;
  }
  return pull(reference, platform, scheme, config, progressUpdate, maxConcurrentDownloads);
}

void ClientImage::delete_(const std::string& reference, bool garbageCollect) {
  XPCMessage request(Route::imageDelete);
  // The reference is sent as given; unlike in pull(), nothing is normalized on this side.
  request.set(Keys::imageReference, reference);
  request.set(Keys::garbageCollect, garbageCollect);
  sendToImagesService(request);
}

void ClientImage::save(const std::vector<std::string>& references, const std::string& out,
                       const std::optional<VantrelOCI::Platform>& platform,
                       const ContainerSystemConfig& config) {
  const auto found = get(references, config);
  // All or nothing: one name without an image stops the save before a request is made, and the
  // error lists every such name, as in "a, b".
  if (!found.error.empty()) {
    std::string names;
    for (const auto& name : found.error) names += (names.empty() ? "" : ", ") + name;
    throw VantrelError(Code::invalidArgument, "one or more image references are invalid: " + names);
  }
  std::vector<ImageDescription> descriptions;
  for (const auto& image : found.images) descriptions.push_back(image.description());
  XPCMessage request(Route::imageSave);
  setJSON(request, Keys::imageDescriptions, descriptions);
  request.set(Keys::filePath, out);
  if (platform) setJSON(request, Keys::ociPlatform, *platform);
  sendToImagesService(request);
}

ImageLoadResult ClientImage::load(const std::string& from, bool force) {
  XPCMessage request(Route::imageLoad);
  request.set(Keys::filePath, from);
  request.set(Keys::forceLoad, force);
  const XPCMessage reply = sendToImagesService(request);
  ImageLoadResult result;
  result.images = receivedImages(reply);
  // The reply has to carry this list even when nothing was rejected; without the key received()
  // throws.
  result.rejectedMembers = decodeJSON<std::vector<std::string>>(received(reply, Keys::rejectedMembers));
  return result;
}

std::pair<std::vector<std::string>, std::uint64_t> ClientImage::cleanUpOrphanedBlobs() {
  const XPCMessage reply = sendToImagesService(XPCMessage(Route::imageCleanupOrphanedBlobs));
  return {decodeJSON<std::vector<std::string>>(received(reply, Keys::digests)),
          reply.uint64(Keys::imageSize)};
}

ClientImage::DiskUsage ClientImage::calculateDiskUsage(const std::set<std::string>& activeReferences) {
  XPCMessage request(Route::imageDiskUsage);
  // The set is copied into a vector for encoding, which leaves the references sorted and without
  // duplicates.
  setJSON(request, Keys::activeImageReferences,
          std::vector<std::string>(activeReferences.begin(), activeReferences.end()));
  const XPCMessage reply = sendToImagesService(request);
  return {reply.int64(Keys::totalCount), reply.int64(Keys::activeCount), reply.uint64(Keys::imageSize),
          reply.uint64(Keys::reclaimableSize)};
}

std::string ClientImage::normalizeReference(const std::string& reference,
                                            const ContainerSystemConfig& config) {
  // The configured init image is kept exactly as written, so it still equals the configured text
  // when compared later.
  if (reference == config.vminit().image()) return reference;
  const auto parsed = VantrelOCI::Reference::parse(reference);
  // With docker.io as the configured registry, "alpine" becomes "docker.io/alpine", while a
  // reference that already names a domain is left alone. The text is then parsed again so that
  // normalize() works on the complete reference.
  const std::string full = parsed->domain() ? reference : config.registry().domain() + "/" + reference;
  const auto completed = VantrelOCI::Reference::parse(full);
  completed->normalize();
  return completed->description();
}

std::string ClientImage::denormalizeReference(const std::string& reference,
                                              const ContainerSystemConfig& config) {
  const auto parsed = VantrelOCI::Reference::parse(reference);
  const std::string& domain = config.registry().domain();
  // A reference to another registry is shown in full, since shortening it would make it point to
  // the configured one.
  if (!parsed->domain() || *parsed->domain() != domain) return reference;
  std::string shown = parsed->path();
  // The tag wins when there is a digest too; the digest is shown only for a reference without a
  // tag.
  if (parsed->tag())
    shown += ":" + *parsed->tag();
  else if (parsed->digest())
    shown += "@" + *parsed->digest();
  // With docker.io configured and "library/" as the prefix, "docker.io/library/alpine:3" is first
  // cut to "library/alpine:3" and then to "alpine:3".
  if (isHubDomain(domain) && shown.starts_with(VantrelOCI::Reference::officialImagePrefix))
    shown.erase(0, VantrelOCI::Reference::officialImagePrefix.size());
  return shown;
}

// Returns the size of the first variant, in index order, that can be read and measured, and 0 when
// there is none. Only the variants are guarded: an index that cannot be read throws to the caller.
std::int64_t ClientImage::getFullImageSize(const ClientImage& image) {
  for (const auto& entry : image.index().manifests) {
    const auto& annotations = entry.annotations;
    if (annotations) {
      // Attestation entries describe another manifest in the index and are no runnable variant, so
      // their size must not be taken for the image's.
      const auto type = annotations->find("vnd.docker.reference.type");
      if (type != annotations->end() && type->second == "attestation-manifest") continue;
    }
    // The manifest is looked up by platform, so an entry without one cannot be reached.
    if (!entry.platform) continue;
    try {
      if (auto size = variantSize(entry, image.manifest(*entry.platform))) return *size;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

VantrelOCI::Index ClientImage::index() const {
  // Nothing is cached: every call reads the index again, also when it comes through manifest() or
  // config().
  return requiredContent(*contentStore_, digest())->decode<VantrelOCI::Index>();
}

VantrelOCI::Manifest ClientImage::manifest(const VantrelOCI::Platform& platform) const {
  const auto manifests = index().manifests;
  const auto entry = std::find_if(manifests.begin(), manifests.end(), [&](const VantrelOCI::Descriptor& d) {
    // Platforms have to be equal, not merely compatible, and the first equal entry is taken.
    return d.platform && *d.platform == platform;
  });
  // Deliberately distinct from the notFound of a missing blob: callers that act on notFound let
  // this one through.
  if (entry == manifests.end()) throw VantrelError(Code::unsupported, "platform " + platform.description());
  return requiredContent(*contentStore_, entry->digest)->decode<VantrelOCI::Manifest>();
}

VantrelOCI::Image ClientImage::config(const VantrelOCI::Platform& platform) const {
  // Three reads in a row: the index, the manifest it lists for the platform, and the config that
  // manifest names.
  const auto configDigest = manifest(platform).config.digest;
  return requiredContent(*contentStore_, configDigest)->decode<VantrelOCI::Image>();
}

// An index may be marked by annotation as a mere wrapper; then the descriptor of its first
// manifest stands for the image. The mark counts as set for "1" and for "true" in any case, so
// "TRUE" works and "yes" does not. Without it the image's own descriptor is returned.
VantrelOCI::Descriptor ClientImage::resolved() const {
  const auto root = index();
  if (root.annotations) {
    const auto mark = root.annotations->find(std::string(VantrelOCI::AnnotationKeys::vantrelIndexIndirect));
    if (mark != root.annotations->end()) {
      const std::string value = lowercased(mark->second);
      if (value == "1" || value == "true") {
        // A marked index with no entries has nothing to point to, and front() on an empty list
        // would be undefined.
        if (root.manifests.empty())
          throw VantrelError(Code::internalError,
                             "failed to resolve indirect index " + digest() + ": no manifests found");
        return root.manifests.front();
      }
    }
  }
  return descriptor();
}

void ClientImage::push(const std::optional<VantrelOCI::Platform>& platform, RequestScheme scheme,
                       const ContainerSystemConfig& config, const ProgressHandler& progressUpdate) const {
  // Works on the stored reference without adding a default registry, so an image whose reference
  // has no domain fails here before anything is sent.
  const std::string host = hostOf(reference());
  XPCMessage request(Route::imagePush);
  request.set(Keys::imageReference, reference());
  setScheme(request, host, scheme, config);
  if (platform) setJSON(request, Keys::ociPlatform, *platform);
  // The reply holds nothing to read, but sendWithProgress() stores what the reader returns, and a
  // variable cannot be void; hence the dummy value.
  sendWithProgress(request, progressUpdate, [](const XPCMessage&) { return true; });
}

ClientImage ClientImage::tag(const std::string& newReference) const {
  XPCMessage request(Route::imageTag);
  request.set(Keys::imageReference, reference());
  request.set(Keys::imageNewReference, newReference);
  // The image under the new reference comes from the reply; this object keeps its old one.
  return receivedImage(sendToImagesService(request));
}

void ClientImage::unpack(const std::optional<VantrelOCI::Platform>& platform,
                         const ProgressHandler& progressUpdate) const {
  XPCMessage request(Route::imageUnpack);
  setJSON(request, Keys::imageDescription, description_);
  // Without a platform the key is left out of the request altogether.
  if (platform) setJSON(request, Keys::ociPlatform, *platform);
  sendWithProgress(request, progressUpdate, [](const XPCMessage&) { return true; });
}

void ClientImage::deleteSnapshot(const std::optional<VantrelOCI::Platform>& platform) const {
  XPCMessage request(Route::snapshotDelete);
  setJSON(request, Keys::imageDescription, description_);
  if (platform) setJSON(request, Keys::ociPlatform, *platform);
  sendToImagesService(request);
}

ContainerResource::Filesystem ClientImage::getSnapshot(const VantrelOCI::Platform& platform) const {
  XPCMessage request(Route::snapshotGet);
  setJSON(request, Keys::imageDescription, description_);
  setJSON(request, Keys::ociPlatform, platform);
  // The temporary reply lives until the end of the full expression, so the span is still valid
  // while it is decoded. Splitting this line means keeping the reply in a variable.
  return decodeJSON<ContainerResource::Filesystem>(received(sendToImagesService(request), Keys::filesystem));
}

ContainerResource::Filesystem ClientImage::getCreateSnapshot(const VantrelOCI::Platform& platform,
                                                             const ProgressHandler& progressUpdate) const {
  try {
    return getSnapshot(platform);
  } catch (const VantrelError& error) {
    // Only a missing snapshot leads to unpacking; any other failure goes to the caller.
    if (!error.isCode(Code::notFound)) throw;
  }
  unpack(platform, progressUpdate);
  // Asked once more and not guarded: if the snapshot is still missing after unpacking, notFound
  // reaches the caller instead of starting another round.
  return getSnapshot(platform);
}

}  // namespace ContainerAPIClient
