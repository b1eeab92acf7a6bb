/*
 * Answers the content routes on the server side: routes() ties each route name to a handler, and a
 * handler reads the keys it needs, calls the shared ContentStoreService and writes the result into
 * a reply made from the request. The handlers catch nothing, so an exception from a missing key or
 * from the store passes on to their caller. The harness keeps no session state of its own; the id
 * carried in the messages links the ingest calls.
 */
#include "Services/ContainerImagesService/Server/ContentServiceHarness.h"

#include "ContainerXPC/MessageJSON.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"
#include "Services/ContainerImagesService/Server/HarnessSupport.h"
#include "VantrelError/VantrelError.h"

namespace ContainerImagesService {

using ContainerXPC::XPCMessage;
using Route = ContainerImagesServiceClient::ImagesServiceXPCRoute;
using Keys = ContainerImagesServiceClient::ImagesServiceXPCKeys;

namespace {

std::vector<std::string> requiredDigests(const XPCMessage& request) {
  return requiredRecord<std::vector<std::string>>(request, Keys::digests, "missing digest");
}

// The keys and encodings must match what deleteOn reads in RemoteContentStoreClient: the digests
// as JSON, the byte count as a plain number.
XPCMessage deletedReply(const XPCMessage& request, const VantrelOCI::ContentStore::Deleted& deleted) {
  XPCMessage reply = request.reply();
  ContainerXPC::setJSON(reply, Keys::digests, deleted.names);
  reply.set(Keys::imageSize, deleted.bytes);
  return reply;
}

}  // namespace

XPCMessage ContentServiceHarness::get(const XPCMessage& request) {
  const std::string digest = requiredString(request, Keys::digest, "missing digest");
  const auto path = service_->get(digest);
  XPCMessage reply = request.reply();
  // The reply carries either the error or the path, not both; blobPath in the client takes a
  // notFound error for an absent blob.
  if (!path)
    reply.set(VantrelError(VantrelError::Code::notFound, "digest " + digest + " not found"));
  else
    reply.set(Keys::contentPath, path->string());
  return reply;
}

XPCMessage ContentServiceHarness::deleteDigests(const XPCMessage& request) {
  return deletedReply(request, service_->deleteDigests(requiredDigests(request)));
}

// The digests in the request are the ones to keep, whereas deleteDigests reads the same key as the
// ones to remove; mixing up the two calls would delete the wrong blobs.
XPCMessage ContentServiceHarness::clean(const XPCMessage& request) {
  return deletedReply(request, service_->deleteKeeping(requiredDigests(request)));
}

XPCMessage ContentServiceHarness::totalSize(const XPCMessage& request) {
  const std::uint64_t size = service_->totalAllocatedSize();
  XPCMessage reply = request.reply();
  reply.set(Keys::imageSize, size);
  return reply;
}

XPCMessage ContentServiceHarness::newIngestSession(const XPCMessage& request) {
  const auto session = service_->newIngestSession();
  XPCMessage reply = request.reply();
  // The client refuses a reply that lacks the directory or the id, so both are set.
  reply.set(Keys::directory, session.ingestDir.string());
  reply.set(Keys::ingestSessionId, session.id);
  return reply;
}

XPCMessage ContentServiceHarness::completeIngestSession(const XPCMessage& request) {
  const auto id = requiredString(request, Keys::ingestSessionId, "missing ingest session id");
  const auto digests = service_->completeIngestSession(id);
  XPCMessage reply = request.reply();
  // The key is set whatever the list holds, because the client treats a reply without it as an
  // internalError.
  ContainerXPC::setJSON(reply, Keys::digests, digests);
  return reply;
}

XPCMessage ContentServiceHarness::cancelIngestSession(const XPCMessage& request) {
  service_->cancelIngestSession(requiredString(request, Keys::ingestSessionId, "missing ingest session id"));
  // Reached only when the service call has returned without throwing, so a reply with no values of
  // its own is the whole acknowledgement.
  return request.reply();
}

std::map<std::string, ContainerXPC::XPCServer::RouteHandler> ContentServiceHarness::routes() {
  using Handler = XPCMessage (ContentServiceHarness::*)(const XPCMessage&);
  // The entries are member pointers not yet bound to an object, so one constexpr table serves all
  // instances, and routeTable is given this harness along with it. A new content route needs its
  // line here, or the returned map won't hold it.
  static constexpr std::pair<std::string_view, Handler> table[] = {
      {Route::contentGet, &ContentServiceHarness::get},
      {Route::contentDelete, &ContentServiceHarness::deleteDigests},
      {Route::contentClean, &ContentServiceHarness::clean},
      {Route::contentSize, &ContentServiceHarness::totalSize},
      {Route::contentIngestStart, &ContentServiceHarness::newIngestSession},
      {Route::contentIngestComplete, &ContentServiceHarness::completeIngestSession},
      {Route::contentIngestCancel, &ContentServiceHarness::cancelIngestSession},
  };
  return routeTable(*this, table);
}

}  // namespace ContainerImagesService
