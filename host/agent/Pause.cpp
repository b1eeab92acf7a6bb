#include "Pause.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <initializer_list>

namespace agent {

int runPause() {
  sigset_t watched;
  sigemptyset(&watched);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, signal);
  // Blocked and taken with sigwaitinfo: as the first process of its
  // namespace it would otherwise never see them.
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&watched, &info) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (info.si_signo != SIGCHLD) return 0;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace agent
