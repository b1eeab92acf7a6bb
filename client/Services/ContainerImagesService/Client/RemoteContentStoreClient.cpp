/*
 * Implements the content store interface through messages to the images service: a method fills a
 * request for one content route, sends it through sendToImagesService and reads the result from
 * the reply. Digest lists travel as JSON under one key, while sizes, paths and session ids are
 * plain values. An ingest takes two exchanges with the caller's writing in between, and the
 * session id from the first must be handed to the second.
 */
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"

#include <optional>

#include "ContainerXPC/MessageJSON.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRequest.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Content/LocalContent.h"

namespace ContainerImagesServiceClient {

using ContainerXPC::XPCMessage;
using Route = ImagesServiceXPCRoute;
using Keys = ImagesServiceXPCKeys;

namespace {

std::optional<std::filesystem::path> blobPath(const std::string& digest) {
  XPCMessage request(Route::contentGet);
  request.set(Keys::digest, digest);
  try {
    const XPCMessage reply = sendToImagesService(request);
    const auto path = reply.string(Keys::contentPath);
    if (!path) return std::nullopt;
    return std::filesystem::path(*path);
  } catch (const VantrelError& error) {
    // Only notFound becomes an absent blob; other errors are rethrown, so that a failing service
    // isn't mistaken for a missing blob.
    if (error.isCode(VantrelError::Code::notFound)) return std::nullopt;
    throw;
  }
}

// The digests under "digests", or internalError `missing` when the reply has none.
std::vector<std::string> replyDigests(const XPCMessage& reply, const char* missing) {
  // The decoded result is a vector of owned strings, so it stays valid after the reply is gone.
  const auto digests = reply.dataNoCopy(Keys::digests);
  if (!digests) throw VantrelError(VantrelError::Code::internalError, missing);
  return ContainerXPC::decodeJSON<std::vector<std::string>>(*digests);
}

// Both deletions share this exchange, and the route decides what the list means. With blobs a, b
// and c in the store, the list [a] removes a on contentDelete, but b and c on contentClean.
VantrelOCI::ContentStore::Deleted deleteOn(std::string_view route, const std::vector<std::string>& digests) {
  XPCMessage request(route);
  ContainerXPC::setJSON(request, Keys::digests, digests);
  const XPCMessage reply = sendToImagesService(request);
  auto names = replyDigests(reply, "failed to delete digests");
  return {std::move(names), reply.uint64(Keys::imageSize)};
}

}  // namespace

std::unique_ptr<VantrelOCI::Content> RemoteContentStoreClient::get(const std::string& digest) {
  const auto path = blobPath(digest);
  if (!path) return nullptr;
  return std::make_unique<VantrelOCI::LocalContent>(*path);
}

VantrelOCI::ContentStore::Deleted RemoteContentStoreClient::deleteDigests(
    const std::vector<std::string>& digests) {
  return deleteOn(Route::contentDelete, digests);
}

VantrelOCI::ContentStore::Deleted RemoteContentStoreClient::deleteKeeping(
    const std::vector<std::string>& keep) {
  return deleteOn(Route::contentClean, keep);
}

std::vector<std::string> RemoteContentStoreClient::ingest(const IngestBody& body) {
  const IngestSession session = newIngestSession();
  // The body must have finished writing into the directory before the session is completed, hence
  // the plain sequence of calls here.
  body(session.ingestDir);
  return completeIngestSession(session.id);
}

VantrelOCI::ContentStore::IngestSession RemoteContentStoreClient::newIngestSession() {
  const XPCMessage reply = sendToImagesService(XPCMessage(Route::contentIngestStart));
  const auto id = reply.string(Keys::ingestSessionId);
  const auto directory = reply.string(Keys::directory);
  // Both values are needed: the directory to write into, and the id to complete or cancel the
  // session later. A reply that lacks either is refused as a whole.
  if (!id || !directory)
    throw VantrelError(VantrelError::Code::internalError, "failed create new ingest session");
  return {*id, std::filesystem::path(*directory)};
}

std::vector<std::string> RemoteContentStoreClient::completeIngestSession(const std::string& id) {
  XPCMessage request(Route::contentIngestComplete);
  request.set(Keys::ingestSessionId, id);
  return replyDigests(sendToImagesService(request), "failed to delete digests");
}

void RemoteContentStoreClient::cancelIngestSession(const std::string& id) {
  XPCMessage request(Route::contentIngestCancel);
  request.set(Keys::ingestSessionId, id);
  sendToImagesService(request);
}

std::uint64_t RemoteContentStoreClient::totalAllocatedSize() {
  // The key imageSize carries the total of the store here, whereas deleteOn reads it as the byte
  // count of a deletion.
  return sendToImagesService(XPCMessage(Route::contentSize)).uint64(Keys::imageSize);
}

}  // namespace ContainerImagesServiceClient
