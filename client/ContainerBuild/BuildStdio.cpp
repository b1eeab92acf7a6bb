#include "ContainerBuild/BuildStdio.h"

#include <unistd.h>

#include <cerrno>

#include "ContainerBuild/TerminalCommand.h"

namespace ContainerBuild {

namespace {

// A terminal that went away must not end the build, let alone the process:
// output that cannot be written is dropped (SIGPIPE is not raised for a
// socket; for a pipe the process's own disposition applies).
void writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

void BuildStdio::handle(const PacketSender& sender, const proto::ServerStream& packet) {
  std::lock_guard lock(mutex_);
  if (quiet_) return;
  if (!packet.has_io()) throw Error();
  proto::ClientStream ack;
  ack.set_build_id(packet.build_id());
  ack.mutable_command()->set_id(packet.build_id());
  ack.mutable_command()->set_command(TerminalCommand::ack().encoded());
  sender.yield(std::move(ack));
  writeAll(output_, packet.io().data());
}

}  // namespace ContainerBuild
