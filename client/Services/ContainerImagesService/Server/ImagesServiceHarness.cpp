/*
 * Translates XPC requests into calls on the images service and its results into replies. Each
 * handler reads and checks the request's values first, then calls the service, and creates the
 * reply only after that call returned, so a failure leaves as an exception and no half-filled
 * reply exists. Pull, push and unpack also run with a progress channel that is open only during
 * the service call. routes() binds the handlers to their route names, with pull and unpack kept
 * apart because they take a stop token.
 */
#include "Services/ContainerImagesService/Server/ImagesServiceHarness.h"

#include <set>

#include "ContainerXPC/MessageJSON.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateService.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"
#include "Services/ContainerImagesService/Server/HarnessSupport.h"
#include "VantrelError/VantrelError.h"

namespace ContainerImagesService {

using ContainerResource::ImageDescription;
using ContainerXPC::decodeJSON;
using ContainerXPC::setJSON;
using ContainerXPC::XPCMessage;
using Route = ContainerImagesServiceClient::ImagesServiceXPCRoute;
using Keys = ContainerImagesServiceClient::ImagesServiceXPCKeys;

namespace {

// The image and registry connection a pull or push request names.
struct RegistryTarget {
  std::string reference;
  // Empty when the request names no platform, and passed on that way for the service to handle.
  std::optional<VantrelOCI::Platform> platform;
  bool insecure = false;
};

// Only the reference is mandatory. A missing platform is accepted, but one that is present and
// doesn't decode throws.
RegistryTarget registryTarget(const XPCMessage& request) {
  RegistryTarget target;
  target.reference = requiredString(request, Keys::imageReference, "missing image reference");
  target.platform = optionalRecord<VantrelOCI::Platform>(request, Keys::ociPlatform);
  target.insecure = request.boolean(Keys::insecureFlag);
  return target;
}

// The request's download limit: the default when it names none, refused below 1.
int maxConcurrentDownloads(const XPCMessage& request) {
  // Looks at the raw value because its presence and type matter: a missing entry, or one that
  // isn't an int64, means the default, whereas an explicit 0 is an error.
  const auto value = xpc::xpc_dictionary_get_value(request.underlying(), Keys::maxConcurrentDownloads);
  if (!value || xpc::xpc_get_type(value) != xpc::XPC_TYPE_INT64)
    return ImagesServiceHarness::defaultMaxConcurrentDownloads;
  const std::int64_t limit = xpc::xpc_int64_get_value(value);
  // Checked as 64 bits, before the cast to int, so that a large value can't turn into a different
  // limit: 2147483647 passes, 2147483648 is refused.
  if (limit < 1 || limit > std::numeric_limits<int>::max())
    throw VantrelError(
        VantrelError::Code::invalidArgument,
        "maximum number of concurrent downloads must be greater than 0, got " + std::to_string(limit));
  return static_cast<int>(limit);
}

// Runs an operation that reports progress, with the request's side channel
// when it has one. The channel is closed before the reply leaves, so that
// the requester sees every event sent before it.
template <class Operation>
auto withProgress(const XPCMessage& request, Operation operation) {
  // This local owns the channel for exactly the length of the operation, so the handler taken from
  // it mustn't be kept any longer. Without a channel the operation gets an empty handler. An
  // exception closes the channel too.
  auto progress = ContainerAPIClient::ProgressUpdateService::create(request);
  return operation(progress ? progress->progressHandler() : TerminalProgress::ProgressHandler{});
}

}  // namespace

XPCMessage ImagesServiceHarness::list(const XPCMessage& request) {
  const auto images = service_->list();
  XPCMessage reply = request.reply();
  setJSON(reply, Keys::imageDescriptions, images);
  return reply;
}

XPCMessage ImagesServiceHarness::pull(const XPCMessage& request, std::stop_token stop) {
  const auto target = registryTarget(request);
  // Read before the progress channel is created, so a bad limit is refused with no download begun.
  const int limit = maxConcurrentDownloads(request);
  const ImageDescription image =
      withProgress(request, [&](const TerminalProgress::ProgressHandler& progress) {
        return service_->pull(target.reference, target.platform, target.insecure, progress, limit, stop);
      });
  // withProgress has returned by now, which puts the end of the progress events before the reply.
  XPCMessage reply = request.reply();
  setJSON(reply, Keys::imageDescription, image);
  return reply;
}

XPCMessage ImagesServiceHarness::push(const XPCMessage& request) {
  const auto target = registryTarget(request);
  withProgress(request, [&](const TerminalProgress::ProgressHandler& progress) {
    service_->push(target.reference, target.platform, target.insecure, progress);
    return true;
  });
  // Carries no result; that it arrives instead of an error is the answer.
  return request.reply();
}

XPCMessage ImagesServiceHarness::tag(const XPCMessage& request) {
  const std::string old = requiredString(request, Keys::imageReference, "missing image reference");
  // Both references are read before the service is called, so a request lacking the second one
  // changes nothing.
  const std::string newReference =
      requiredString(request, Keys::imageNewReference, "missing new image reference");
  const ImageDescription image = service_->tag(old, newReference);
  XPCMessage reply = request.reply();
  setJSON(reply, Keys::imageDescription, image);
  return reply;
}

XPCMessage ImagesServiceHarness::delete_(const XPCMessage& request) {
  const std::string reference = requiredString(request, Keys::imageReference, "missing image reference");
  service_->delete_(reference, request.boolean(Keys::garbageCollect));
  return request.reply();
}

XPCMessage ImagesServiceHarness::save(const XPCMessage& request) {
  const auto descriptions = requiredRecord<std::vector<ImageDescription>>(request, Keys::imageDescriptions,
                                                                          "missing image description");
  const auto platform = optionalRecord<VantrelOCI::Platform>(request, Keys::ociPlatform);
  const std::string out = requiredString(request, Keys::filePath, "missing output file path");
  std::vector<std::string> references;
  // Only the references go on. Unlike unpack, nothing here compares descriptors, so what is saved
  // is whatever each reference stands for now.
  for (const auto& description : descriptions) references.push_back(description.reference());
  service_->save(references, out, platform);
  return request.reply();
}

XPCMessage ImagesServiceHarness::load(const XPCMessage& request) {
  const bool force = request.boolean(Keys::forceLoad);
  const std::string from = requiredString(request, Keys::filePath, "missing input file path");
  const auto loaded = service_->load(from, force);
  XPCMessage reply = request.reply();
  setJSON(reply, Keys::imageDescriptions, loaded.images);
  // Names entries only for a forced load: without force, the service throws as soon as one member
  // is refused.
  setJSON(reply, Keys::rejectedMembers, loaded.rejectedMembers);
  return reply;
}

XPCMessage ImagesServiceHarness::cleanUpOrphanedBlobs(const XPCMessage& request) {
  const auto result = service_->cleanUpOrphanedBlobs();
  XPCMessage reply = request.reply();
  setJSON(reply, Keys::digests, result.deleted);
  // This key holds the bytes freed here, but the total size of the stores in the disk usage reply.
  reply.set(Keys::imageSize, result.freed);
  return reply;
}

XPCMessage ImagesServiceHarness::calculateDiskUsage(const XPCMessage& request) {
  // A missing list is the same as an empty one: no image counts as active, so the active count is
  // 0 and the whole total is reported as reclaimable. Repeated references collapse in the set.
  const auto active = optionalRecord<std::vector<std::string>>(request, Keys::activeImageReferences);
  const std::set<std::string> references =
      active ? std::set<std::string>(active->begin(), active->end()) : std::set<std::string>{};
  const auto usage = service_->calculateDiskUsage(references);
  XPCMessage reply = request.reply();
  reply.set(Keys::totalCount, usage.totalCount);
  reply.set(Keys::activeCount, usage.activeCount);
  reply.set(Keys::imageSize, usage.totalSize);
  reply.set(Keys::reclaimableSize, usage.reclaimableSize);
  return reply;
}

XPCMessage ImagesServiceHarness::unpack(const XPCMessage& request, std::stop_token stop) {
  const auto description =
      requiredRecord<ImageDescription>(request, Keys::imageDescription, "missing Image description");
  const auto platform = optionalRecord<VantrelOCI::Platform>(request, Keys::ociPlatform);
  withProgress(request, [&](const TerminalProgress::ProgressHandler& progress) {
    // The token belongs to the requester's connection and goes on to the snapshot store, where it
    // can end the work.
    service_->unpack(description, platform, progress, stop);
    return true;
  });
  return request.reply();
}

XPCMessage ImagesServiceHarness::deleteSnapshot(const XPCMessage& request) {
  const auto description =
      requiredRecord<ImageDescription>(request, Keys::imageDescription, "missing image description");
  // The platform may be left out; the service then gets nullopt.
  service_->deleteImageSnapshot(description,
                                optionalRecord<VantrelOCI::Platform>(request, Keys::ociPlatform));
  return request.reply();
}

XPCMessage ImagesServiceHarness::getSnapshot(const XPCMessage& request) {
  const auto description =
      requiredRecord<ImageDescription>(request, Keys::imageDescription, "missing image description");
  // Required here, unlike in unpack and delete, because the reply describes the one file system of
  // one platform.
  const auto platform =
      requiredRecord<VantrelOCI::Platform>(request, Keys::ociPlatform, "missing OCI platform");
  const auto filesystem = service_->getImageSnapshot(description, platform);
  XPCMessage reply = request.reply();
  setJSON(reply, Keys::filesystem, filesystem);
  return reply;
}

// Two tables are needed because the elements of an array share one type and the handlers have two
// signatures. routeTable picks the call by signature, so a handler that gains a stop token must
// move to the first table. The returned handlers refer to this object.
std::map<std::string, ContainerXPC::XPCServer::RouteHandler> ImagesServiceHarness::routes() {
  using Handler = XPCMessage (ImagesServiceHarness::*)(const XPCMessage&);
  using StoppableHandler = XPCMessage (ImagesServiceHarness::*)(const XPCMessage&, std::stop_token);
  static constexpr std::pair<std::string_view, StoppableHandler> stoppable[] = {
      {Route::imagePull, &ImagesServiceHarness::pull},
      {Route::imageUnpack, &ImagesServiceHarness::unpack},
  };
  static constexpr std::pair<std::string_view, Handler> table[] = {
      {Route::imageList, &ImagesServiceHarness::list},
      {Route::imagePush, &ImagesServiceHarness::push},
      {Route::imageTag, &ImagesServiceHarness::tag},
      {Route::imageDelete, &ImagesServiceHarness::delete_},
      {Route::imageSave, &ImagesServiceHarness::save},
      {Route::imageLoad, &ImagesServiceHarness::load},
      {Route::imageCleanupOrphanedBlobs, &ImagesServiceHarness::cleanUpOrphanedBlobs},
      {Route::imageDiskUsage, &ImagesServiceHarness::calculateDiskUsage},
      {Route::snapshotDelete, &ImagesServiceHarness::deleteSnapshot},
      {Route::snapshotGet, &ImagesServiceHarness::getSnapshot},
  };
  auto routes = routeTable(*this, table);
  // merge() leaves out keys that already exist. A route listed in both tables would keep the
  // handler without the stop token, so each route belongs in one table only.
  routes.merge(routeTable(*this, stoppable));
  return routes;
}

}  // namespace ContainerImagesService
