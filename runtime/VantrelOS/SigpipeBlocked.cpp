/*
 * Holds SIGPIPE back on one thread and consumes the one a failed write left, provided the writer
 * calls raised().
 */
#include "VantrelOS/SigpipeBlocked.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace VantrelOS {

SigpipeBlocked::SigpipeBlocked() {
  sigemptyset(&pipeOnly_);
  sigaddset(&pipeOnly_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
}

SigpipeBlocked::~SigpipeBlocked() {
  if (raised_ && !alreadyPending_) {
    // A zero timeout polls without waiting. This must precede the mask's return, which would
    // deliver a signal still pending.
    const timespec immediately{};
    while (sigtimedwait(&pipeOnly_, nullptr, &immediately) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace VantrelOS
