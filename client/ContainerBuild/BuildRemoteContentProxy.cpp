/*
 * Turns content-store packets into lookups in the local store and sends one reply for each request
 * it can serve. accept() picks packets by their stage, handle() picks info() or readerAt() by the
 * method path, and both build their answer with reply(). Failures are thrown instead of answered,
 * so they travel up through the pipeline and end the build.
 */
#include "ContainerBuild/BuildRemoteContentProxy.h"

#include "ContainerBuild/TransferMetadata.h"

namespace ContainerBuild {

namespace {

// Echoes the request's id and tag so that the answer carries the same identity, and marks it
// complete because the data goes out whole in this one packet. Without a size the "size" key is
// left out altogether.
proto::ClientStream reply(const proto::ImageTransfer& request, const std::string& buildID, const char* method,
                          std::optional<std::uint64_t> size, std::string data) {
  proto::ClientStream packet;
  packet.set_build_id(buildID);
  auto& transfer = *packet.mutable_image_transfer();
  transfer.set_id(request.id());
  transfer.set_tag(request.tag());
  transfer.set_data(std::move(data));
  transfer.set_complete(true);
  auto& metadata = *transfer.mutable_metadata();
  metadata["os"] = "linux";
  metadata["stage"] = "content-store";
  metadata["method"] = method;
  if (size) metadata["size"] = std::to_string(*size);
  return packet;
}

}  // namespace

std::optional<BuildRemoteContentProxy::ContentStoreMethod> BuildRemoteContentProxy::methodFor(
    const std::string& path) {
  static constexpr const char* prefix = "/containerd.services.content.v1.Content/";
  if (path == infoPath) return ContentStoreMethod::info;
  if (path == readerAtPath) return ContentStoreMethod::readerAt;
  if (path == std::string(prefix) + "Delete") return ContentStoreMethod::delete_;
  if (path == std::string(prefix) + "Update") return ContentStoreMethod::update;
  if (path == std::string(prefix) + "Walk") return ContentStoreMethod::walk;
  return std::nullopt;
}

bool BuildRemoteContentProxy::accept(const proto::ServerStream& packet) {
  if (!packet.has_image_transfer()) return false;
  const auto& metadata = packet.image_transfer().metadata();
  const auto stage = metadata.find("stage");
  return stage != metadata.end() && stage->second == "content-store";
}

void BuildRemoteContentProxy::handle(const PacketSender& sender, const proto::ServerStream& packet) {
  if (!packet.has_image_transfer()) throw Error::imageTransferMissing();
  const auto& transfer = packet.image_transfer();
  const auto found = transfer.metadata().find("method");
  if (found == transfer.metadata().end()) throw Error::methodMissing();
  const auto method = methodFor(found->second);
  // An empty optional equals neither value, so an unknown path ends at the throw below, and so do
  // Delete, Update and Walk, which methodFor() does recognise.
  if (method == ContentStoreMethod::info) return info(sender, transfer, packet.build_id());
  if (method == ContentStoreMethod::readerAt) return readerAt(sender, transfer, packet.build_id());
  throw Error::unknownMethod(found->second);
}

// Looks the blob up by the transfer's tag, whereas readerAt() uses the descriptor's digest. A blob
// that is not in the store is no error here: the reply goes out without a size.
void BuildRemoteContentProxy::info(const PacketSender& sender, const proto::ImageTransfer& transfer,
                                   const std::string& buildID) {
  std::optional<std::uint64_t> size;
  if (auto content = local_->get(transfer.tag())) size = content->size();
  sender.yield(reply(transfer, buildID, infoPath, size, {}));
}

void BuildRemoteContentProxy::readerAt(const PacketSender& sender, const proto::ImageTransfer& transfer,
                                       const std::string& buildID) {
  const std::string digest = transfer.content_descriptor().digest();
  const auto from = offset(transfer);
  const auto length = len(transfer);
  auto content = local_->get(digest);
  if (!content) throw Error::contentMissing();
  // Offset and length both zero or absent ask for the size alone: a 10-byte blob gives size 10 and
  // no data.
  if (from.value_or(0) == 0 && length.value_or(0) == 0) {
    sender.yield(reply(transfer, buildID, readerAtPath, content->size(), {}));
    return;
  }
  // A negative length names no range: refused rather than read.
  if (length.value_or(0) < 0) throw Error::invalidOffsetSizeForContent(digest, from.value_or(0), *length);
  auto bytes = content->data(from.value_or(0), length.value_or(0));
  if (!bytes) throw Error::invalidOffsetSizeForContent(digest, from.value_or(0), length.value_or(0));
  // Here the size counts the bytes sent, not the blob's length: if data() returns 4 bytes of a
  // 10-byte blob, it is 4.
  const std::uint64_t count = bytes->size();
  sender.yield(reply(transfer, buildID, readerAtPath, count, std::string(bytes->begin(), bytes->end())));
}

}  // namespace ContainerBuild
