/*
 * Ties the image references kept by the reference manager to the blobs in the content store. A
 * pull resolves the reference, downloads into an ingest session without holding the lock, then
 * commits the blobs and records the reference in one hold of it. Clean-up works the other way:
 * under the same lock it collects the digests the recorded images reach and has the content store
 * delete the rest. Private methods that take an AsyncLock::Context run inside a withLock callback,
 * and the public ones of the same name take the lock and pass the context on. Pushes read the
 * recorded image and hand it to an ExportOperation without taking the store lock themselves.
 */
#include "Vantrel/Image/ImageStore/ImageStore.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "Vantrel/Image/ImageStore/ConcurrentTasks.h"
#include "Vantrel/Image/ImageStore/ExportOperation.h"
#include "Vantrel/Image/ImageStore/ImportOperation.h"
#include "Vantrel/Image/ImageStore/ReferenceManager.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/TLSUtils.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Content/LocalContentStore.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/Reference.h"

namespace Vantrel {

namespace fs = std::filesystem;
using VantrelExtras::AsyncLock;
using VantrelOCI::Descriptor;

namespace {

constexpr const char* storeFolderName = "com.veduv.vantrel";

// Treats an empty variable like an unset one. The value is copied because the environment may
// change the buffer getenv points to later.
std::optional<std::string> nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Without a stop token the default one is used, which can never be triggered; the push paths rely
// on that default.
std::shared_ptr<VantrelOCI::RegistryClient> registryClient(
    const std::string& reference, bool insecure, std::shared_ptr<const VantrelOCI::Authentication> auth,
    std::stop_token stop = {}) {
  return std::make_shared<VantrelOCI::RegistryClient>(
      reference, insecure, std::move(auth), VantrelExtras::TLSUtils::makeEnvironmentAwareTLSConfiguration(),
      nullptr, std::move(stop));
}

}  // namespace

// The tag wins when a reference carries both a tag and a digest.
std::string tagOrDigest(const VantrelOCI::Reference& parsed, const std::string& reference) {
  if (parsed.tag()) return *parsed.tag();
  if (parsed.digest()) return *parsed.digest();
  throw VantrelError(VantrelError::Code::invalidArgument,
                     "invalid tag/digest for image reference " + reference);
}

void requirePositiveLimit(const std::string& what, int value) {
  // Callers convert the limit to an unsigned size afterwards, where a negative value would turn
  // into a huge limit instead of an error.
  if (value < 1)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       what + " must be at least 1, got " + std::to_string(value));
}

ImageStore::ImageStore(fs::path path, std::shared_ptr<VantrelOCI::ContentStore> contentStore) {
  // The root has to exist before the content store and the reference manager are set up inside it.
  fs::create_directories(path);
  // Uses path while it still holds its value; it is moved into path_ only afterwards, and the
  // reference manager then reads path_.
  contentStore_ = contentStore ? std::move(contentStore)
                               : std::make_shared<VantrelOCI::LocalContentStore>(path / "content");
  path_ = std::move(path);
  referenceManager_ = std::make_unique<ReferenceManager>(path_);
}

// Defined here, where ReferenceManager is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
ImageStore::~ImageStore() = default;

// With XDG_DATA_HOME=/data the result lies directly under /data. With a relative value such as
// data, and HOME=/home/u, it lies under /home/u/.local/share.
fs::path ImageStore::defaultRoot() {
  // Application Support is the XDG data directory; a relative one is ignored.
  if (const auto dataHome = nonEmptyEnvironment("XDG_DATA_HOME");
      dataHome && fs::path(*dataHome).is_absolute())
    return fs::path(*dataHome) / storeFolderName;
  std::optional<std::string> home = nonEmptyEnvironment("HOME");
  if (!home) {
    // Without a usable HOME, the home directory comes from the password database entry of the real
    // user id.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
      home = std::string(entry->pw_dir);
  }
  if (!home)
    throw VantrelError(VantrelError::Code::notFound,
                       "unable to get Application Support directory for current user");
  return fs::path(*home) / ".local" / "share" / storeFolderName;
}

ImageStore& ImageStore::defaultStore() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together. An exception leaving it would make the next call try again, so failures are caught
  // inside and end the process.
  static ImageStore* const store = [] {
    try {
      // Lives for the rest of the process, as every user of the default store expects.
      static ImageStore instance(defaultRoot());
      return &instance;
    } catch (...) {
      const std::string text = describeError(std::current_exception());
      std::fprintf(stderr, "Fatal error: unable to initialize default ImageStore %s\n", text.c_str());
      std::abort();
    }
  }();
  return *store;
}

// Only a notFound error leads to a pull; other errors from the reference manager reach the caller
// even when pull is set.
Image ImageStore::get(const std::string& reference, bool pull) {
  try {
    return Image(referenceManager_->get(reference), contentStore_);
  } catch (const VantrelError& error) {
    if (!pull || !error.isCode(VantrelError::Code::notFound)) throw;
  }
  // Placed after the try block, so a failure of the pull itself is reported as it is.
  return pullSequence(reference, std::nullopt, false, nullptr, {}, 3, {}, nullptr);
}

Image ImageStore::pull(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform,
                       bool insecure, std::shared_ptr<const VantrelOCI::Authentication> auth,
                       const ProgressHandler& progress, int maxConcurrentDownloads, std::stop_token stop,
                       std::shared_ptr<PullObserver> observer) {
  return pullSequence(reference, platform, insecure, std::move(auth), progress, maxConcurrentDownloads,
                      std::move(stop), std::move(observer));
}

// Shared by pull and by get with pull set. Everything up to the resolved root descriptor happens
// before the ingest session opens, so a bad reference or a failed lookup leaves no session to
// cancel.
Image ImageStore::pullSequence(const std::string& reference,
                               const std::optional<VantrelOCI::Platform>& platform, bool insecure,
                               std::shared_ptr<const VantrelOCI::Authentication> auth,
                               const ProgressHandler& progress, int maxConcurrentDownloads,
                               std::stop_token stop, std::shared_ptr<PullObserver> observer) {
  // A limit of 0 would "succeed" having fetched nothing.
  requirePositiveLimit("maximum concurrent downloads", maxConcurrentDownloads);
  const PlatformMatcher matcher = VantrelOCI::createPlatformMatcher(platform);
  const auto client = registryClient(reference, insecure, std::move(auth), stop);
  const auto parsed = VantrelOCI::Reference::parse(reference);
  const std::string tag = tagOrDigest(*parsed, reference);
  const Descriptor root = client->resolve(parsed->path(), tag);

  const auto session = contentStore_->newIngestSession();
  try {
    const ImportOperation operation(parsed->path(), contentStore_, client, session.ingestDir, progress,
                                    maxConcurrentDownloads, std::move(observer));
    // The long network phase runs outside the store lock, so other store operations are not held
    // up by a download.
    const Descriptor recorded = operation.import(root, matcher, stop);
    // Blobs and reference in one hold of the lock, so a clean-up never sees
    // the pulled blobs without the entry that keeps them.
    return lock_.withLock([&](AsyncLock::Context context) {
      contentStore_->completeIngestSession(session.id);
      // Recorded under the string the caller passed, not the parsed form, so a later get must use
      // the same spelling.
      return record({reference, recorded}, context);
    });
  } catch (...) {
    // Covers failures of the import as well as of the commit and the recording. A standard
    // exception from the cancellation is dropped so that the rethrow below still carries the first
    // error.
    try {
      contentStore_->cancelIngestSession(session.id);
    } catch (const std::exception&) {
      // The pull's own failure is the one to report.
    }
    throw;
  }
}

// The unnamed context is not used; asking for it means a caller must already be inside withLock.
Image ImageStore::record(const Image::Description& description, AsyncLock::Context) {
  referenceManager_->create(description);
  return Image(description, contentStore_);
}

std::vector<Image> ImageStore::list() {
  std::vector<Image> images;
  for (auto& description : referenceManager_->list())
    images.emplace_back(std::move(description), contentStore_);
  return images;
}

Image ImageStore::create(const Image::Description& description) {
  return lock_.withLock([&](AsyncLock::Context context) { return record(description, context); });
}

// The existing reference must be recorded, since nothing is pulled here. The new name is parsed
// only to reject a malformed one; it is stored exactly as given, with the same root descriptor, so
// no blobs are copied.
Image ImageStore::tag(const std::string& existing, const std::string& newReference) {
  const Image image = get(existing, false);
  try {
    VantrelOCI::Reference::parse(newReference);
  } catch (const std::exception&) {
    throw VantrelError(
        VantrelError::Code::invalidArgument,
        "invalid reference " + newReference + ", error: " + describeError(std::current_exception()));
  }
  return create({newReference, image.descriptor()});
}

void ImageStore::deleteReference(const std::string& reference, bool performCleanup) {
  // Both steps share one hold of the lock, and the clean-up uses the overload taking the context
  // instead of requesting the lock again. The reference goes first, otherwise its blobs would
  // still count as referenced.
  lock_.withLock([&](AsyncLock::Context context) {
    referenceManager_->deleteReference(reference);
    if (performCleanup) cleanUpOrphanedBlobs(context);
  });
}

// Duplicates are removed within each image only, so a layer shared by two images appears twice in
// the result. Callers must treat the list as a set.
std::vector<std::string> ImageStore::referencedByRecordedImages(AsyncLock::Context) {
  std::vector<std::string> keep;
  for (const auto& image : list()) {
    std::set<std::string> seen;
    for (auto& name : image.referencedDigests())
      if (seen.insert(name).second) keep.push_back(std::move(name));
  }
  return keep;
}

ImageStore::CleanUpResult ImageStore::cleanUpOrphanedBlobs() {
  return lock_.withLock([&](AsyncLock::Context context) { return cleanUpOrphanedBlobs(context); });
}

// The list of blobs to keep and the deletion belong to the same hold of the lock. Were it released
// in between, a pull could commit blobs that the list does not know.
ImageStore::CleanUpResult ImageStore::cleanUpOrphanedBlobs(AsyncLock::Context context) {
  const auto keep = referencedByRecordedImages(context);
  auto deleted = contentStore_->deleteKeeping(keep);
  return {std::move(deleted.names), deleted.bytes};
}

std::uint64_t ImageStore::calculateOrphanedBlobsSize() {
  return lock_.withLock([&](AsyncLock::Context context) { return calculateOrphanedBlobsSize(context); });
}

// Measures without deleting. With blob files of 10 and 20 bytes and only the first one referenced,
// the result is 20.
std::uint64_t ImageStore::calculateOrphanedBlobsSize(AsyncLock::Context context) {
  std::set<std::string> kept;
  for (const auto& digest : referencedByRecordedImages(context)) {
    // Valid digests are reduced to their encoded part, because the comparison below is against
    // bare file names.
    kept.insert(VantrelOCI::ParsedDigest::isValid(digest)
                    ? VantrelOCI::ParsedDigest::parsingPathComponent(digest).encoded()
                    : digest);
  }
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(path_ / "content" / "blobs" / "sha256")) {
    const std::string name = entry.path().filename().string();
    // Names starting with a dot are not counted as blobs.
    if (name.starts_with(".") || kept.contains(name)) continue;
    std::error_code error;
    const auto size = entry.file_size(error);
    // A file whose size cannot be read, for instance because it has just disappeared, adds nothing
    // and does not end the count.
    if (!error) total += size;
  }
  return total;
}

void ImageStore::push(const std::string& reference, const std::optional<VantrelOCI::Platform>& platform,
                      bool insecure, std::shared_ptr<const VantrelOCI::Authentication> auth,
                      const ProgressHandler& progress) {
  const PlatformMatcher matcher = VantrelOCI::createPlatformMatcher(platform);
  const auto client = registryClient(reference, insecure, std::move(auth));
  pushSingle(reference, client, matcher, progress);
}

// Pushes one recorded image through a client the caller supplies, which lets the multi-image push
// share a single client. The image must be recorded already; it is not pulled.
void ImageStore::pushSingle(const std::string& reference,
                            const std::shared_ptr<VantrelOCI::ContentClient>& client,
                            const PlatformMatcher& matcher, const ProgressHandler& progress) {
  const Image image = get(reference, false);
  // The export rebuilds and uploads the root as an index, so an image whose root is a bare
  // manifest is refused before anything is sent.
  if (!readsAsIndex(image.mediaType()))
    throw VantrelError(VantrelError::Code::internalError,
                       "cannot push image " + reference + ": unsupported media type " + image.mediaType() +
                           ", expected an index or manifest list");
  const auto parsed = VantrelOCI::Reference::parse(reference);
  const std::string tag = tagOrDigest(*parsed, reference);
  const ExportOperation operation(parsed->path(), tag, contentStore_, client, progress);
  operation.exportImage(image.descriptor(), matcher);
}

// Validates the whole list before the first upload: one reference without a host, or a second
// host, rejects the call with nothing pushed. The limit is checked even for an empty list.
void ImageStore::push(const std::vector<std::string>& references,
                      const std::optional<VantrelOCI::Platform>& platform, bool insecure,
                      std::shared_ptr<const VantrelOCI::Authentication> auth, int maxConcurrentUploads,
                      const ProgressHandler& progress) {
  // A limit of 0 would "succeed" having pushed nothing.
  requirePositiveLimit("maximum concurrent uploads", maxConcurrentUploads);
  if (references.empty()) return;
  std::set<std::string> hosts;
  for (const auto& reference : references) {
    const auto domain = VantrelOCI::Reference::parse(reference)->resolvedDomain();
    if (!domain)
      throw VantrelError(VantrelError::Code::invalidArgument, "all references must include a host");
    hosts.insert(*domain);
  }
  if (hosts.size() > 1) {
    std::string list;
    // The set keeps hosts sorted and distinct, so references to b, a and b are reported as "a, b".
    for (const auto& host : hosts) list += (list.empty() ? "" : ", ") + host;
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "all references must target the same registry host, got: " + list);
  }

  const PlatformMatcher matcher = VantrelOCI::createPlatformMatcher(platform);
  // One client, made from the first reference, serves the whole list; this is why the hosts must
  // agree.
  const std::shared_ptr<VantrelOCI::ContentClient> client =
      registryClient(references.front(), insecure, auth);
  std::mutex mutex;
  std::vector<std::string> failures;
  // The limit counts images, and each export runs up to 8 blob uploads of its own, so a limit of 3
  // allows up to 24 uploads at a time. The progress handler is shared by them all.
  runConcurrently(references.size(), static_cast<std::size_t>(maxConcurrentUploads),
                  [&](std::size_t index, std::stop_token) {
                    try {
                      pushSingle(references[index], client, matcher, progress);
                    } catch (...) {
                      std::lock_guard guard(mutex);
                      failures.push_back(references[index] + ": " + describeError(std::current_exception()));
                    }
                  });
  if (failures.empty()) return;
  // Failures are listed one per line in the order they occurred, which need not be the order of
  // the references.
  std::string message = "failed to push one or more images:";
  for (const auto& failure : failures) message += "\n" + failure;
  throw VantrelError(VantrelError::Code::internalError, message);
}

}  // namespace Vantrel
