// The outbound stream of a handler under test, and what was yielded into it.
#pragma once

#include <vector>

#include "ContainerBuild/BuildPipelineHandler.h"

namespace buildtest {

class PacketCollector {
 public:
  const ContainerBuild::PacketSender& sender() const { return pair_.continuation; }

  // Everything yielded so far; ends the stream.
  std::vector<ContainerBuild::proto::ClientStream> packets() {
    pair_.continuation.finish();
    std::vector<ContainerBuild::proto::ClientStream> out;
    while (auto packet = pair_.stream.next()) out.push_back(std::move(*packet));
    return out;
  }

 private:
  ContainerBuild::OutboundStream::Pair pair_ = ContainerBuild::OutboundStream::makeStream();
};

inline ContainerBuild::proto::ServerStream transferPacket(
    std::initializer_list<std::pair<const char*, const char*>> metadata, const char* source = nullptr,
    const char* buildID = "build-1", const char* id = "transfer-1") {
  ContainerBuild::proto::ServerStream packet;
  packet.set_build_id(buildID);
  auto& transfer = *packet.mutable_build_transfer();
  transfer.set_id(id);
  if (source) transfer.set_source(source);
  for (const auto& [key, value] : metadata) (*transfer.mutable_metadata())[key] = value;
  return packet;
}

}  // namespace buildtest
