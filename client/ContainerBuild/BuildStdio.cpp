#include "ContainerBuild/BuildStdio.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "ContainerBuild/TerminalCommand.h"
#include "VantrelOS/NoSignalWrite.h"

namespace ContainerBuild {

namespace {

// A terminal or pipe that went away must not end the build, let alone the
// process: output that cannot be written is dropped. SIGPIPE is held back
// for this thread while writing and a signal the write raised is taken.
void writeAll(int fd, const std::string& bytes) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = VantrelOS::writeWithoutSignal(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count < 0 && errno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        const timespec now{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
      }
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
