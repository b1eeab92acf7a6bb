#include "VantrelOS/ReadabilityWatch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "VantrelOS/POSIXError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

struct ReadabilityWatch::State {
  int fd = -1;
  UniqueDescriptor wake;  // an eventfd that stop() makes readable
  std::mutex mutex;
  bool stopped = false;

  bool isStopped() {
    std::lock_guard guard(mutex);
    return stopped;
  }

  void stop() {
    {
      std::lock_guard guard(mutex);
      if (stopped) return;
      stopped = true;
    }
    const std::uint64_t one = 1;
    // Only fails when the counter is full, which already wakes the thread.
    (void)::write(wake.get(), &one, sizeof one);
  }

  // Waits for the descriptor and calls the handler until the watch stops.
  void run(const Handler& handler) {
    for (;;) {
      pollfd watched[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (isStopped()) return;
      // A descriptor closed under the watch can tell nothing more.
      if (watched[0].revents & POLLNVAL) return;
      if (watched[0].revents == 0) continue;
      bool goOn = false;
      try {
        goOn = handler();
      } catch (...) {
      }
      if (!goOn) return;
    }
  }
};

ReadabilityWatch::ReadabilityWatch(int fd, Handler handler, std::function<void()> onCancel)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->wake.valid()) throwPOSIXError();
  // The thread owns the handler and its captures; it lets go of them, and of
  // the state, when the watch has stopped, so nothing waits for it.
  std::thread([state = state_, handler = std::move(handler), onCancel = std::move(onCancel)] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    state->run(handler);
    state->stop();
    if (onCancel) {
      try {
        onCancel();
      } catch (...) {
      }
    }
  }).detach();
}

ReadabilityWatch::~ReadabilityWatch() {
  stop();
}

void ReadabilityWatch::stop() {
  state_->stop();
}

}  // namespace VantrelOS
