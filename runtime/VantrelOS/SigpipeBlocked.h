// A write into a pipe, or a splice into a socket, whose reader has gone
// raises SIGPIPE, which would end the whole process. While a value lives,
// SIGPIPE is blocked on the calling thread; one that a failed write raised
// is taken back before the old mask returns, unless one was pending already.
#pragma once

#include <signal.h>

namespace VantrelOS {

class SigpipeBlocked {
 public:
  SigpipeBlocked();
  ~SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  // A write failed with EPIPE, so the signal is pending now.
  void raised() { raised_ = true; }

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

}  // namespace VantrelOS
