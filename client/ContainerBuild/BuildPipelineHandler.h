// What every handler of the builder's packets offers the build pipeline, and
// the outbound producer through which handlers answer. The producer buffers
// without bound, never waits, keeps the order of yields and may be shared by
// several threads; a packet yielded after the stream ended is not sent.
#pragma once

#include "ContainerBuild/Protocol.h"
#include "VantrelExtras/AsyncStream.h"

namespace ContainerBuild {

using OutboundStream = VantrelExtras::AsyncStream<proto::ClientStream>;
using PacketSender = OutboundStream::Continuation;

class BuildPipelineHandler {
 public:
  virtual ~BuildPipelineHandler() = default;
  // Looks only at the packet and has no effect; true when this handler takes it.
  virtual bool accept(const proto::ServerStream& packet) = 0;
  // Only for an accepted packet. Answers by yielding into `sender`; a failure
  // ends the whole build.
  virtual void handle(const PacketSender& sender, const proto::ServerStream& packet) = 0;
};

}  // namespace ContainerBuild
