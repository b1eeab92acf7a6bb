/*
 * Runs one sandbox as a virtual machine with start, stop, pause and resume. A request first moves
 * the state under the mutex, or is refused, and then queues a job; a single worker thread runs the
 * jobs in order, sets the final state and posts the result to the machine's queue. The worker
 * alone uses the sandbox object until shutdown has joined it, so that object needs no lock. An
 * eventfd wakes the worker for new jobs, and the sandbox's process descriptor wakes it when the
 * guest ends by itself.
 */
#include "sandbox/VirtualMachine.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "VantrelExtras/UUIDText.h"
#include "sandbox/Sweep.h"
#include "sandbox/VZError.h"
#include "sandbox/VirtualMachineEngine.h"

namespace sandbox {

namespace {

// Sixteen hexadecimal digits: short enough for interface and socket names.
std::string newIdentifier() {
  std::string id;
  // "0f8b6c1e-52d4-4a7f-..." gives "0f8b6c1e52d44a7f".
  for (char c : VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower))
    if (c != '-' && id.size() < 16) id.push_back(c);
  return id;
}

}  // namespace

const char* describe(VZVirtualMachineState state) {
  switch (state) {
    case VZVirtualMachineState::stopped:
      return "stopped";
    case VZVirtualMachineState::running:
      return "running";
    case VZVirtualMachineState::paused:
      return "paused";
    case VZVirtualMachineState::error:
      return "error";
    case VZVirtualMachineState::starting:
      return "starting";
    case VZVirtualMachineState::pausing:
      return "pausing";
    case VZVirtualMachineState::resuming:
      return "resuming";
    case VZVirtualMachineState::stopping:
      return "stopping";
    case VZVirtualMachineState::saving:
      return "saving";
    case VZVirtualMachineState::restoring:
      return "restoring";
  }
  // Reached only by a value outside the enumeration. Without a default case, the compiler can warn
  // when a new state is not handled above.
  return "unknown";
}

VirtualMachineEngine::VirtualMachineEngine(VZVirtualMachineConfiguration configuration,
                                           VantrelOS::SerialQueue queue)
    : configuration_(std::move(configuration)), queue_(std::move(queue)) {
  try {
    settings_ = Settings::current();
    sweepOnce(settings_.stateRoot);
    directory_ = std::make_unique<SandboxDirectory>(settings_.stateRoot, newIdentifier());
  } catch (const std::exception& error) {
    throw VZError(VZError::Code::internalError,
                  std::string("cannot make the sandbox's directory: ") + error.what());
  }
  // Non-blocking, so neither a wake nor the worker's read can hang.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw VZError(VZError::Code::internalError, "cannot make the sandbox's worker");
  // Started last, because work() uses the members set above, and a constructor that throws earlier
  // then has no thread to join.
  worker_ = std::thread([this] { work(); });
}

VirtualMachineEngine::~VirtualMachineEngine() {
  shutdown();
}

// Called by the machine's destructor and again by the engine's own; the flag makes the second call
// return at once.
void VirtualMachineEngine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  // The worker still uses the sandbox and the directory while it ends, so both are released only
  // after the join.
  if (worker_.joinable()) worker_.join();
  sandbox_.reset();
  directory_.reset();
}

VZVirtualMachineState VirtualMachineEngine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<pid_t> VirtualMachineEngine::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void VirtualMachineEngine::setState(VZVirtualMachineState state, std::optional<pid_t> pid) {
  std::lock_guard lock(mutex_);
  state_ = state;
  // The pid is replaced on each call, so a caller must pass it again to keep it. transition()
  // leaves it alone, and a machine that is pausing still shows its pid.
  pid_ = pid;
}

void VirtualMachineEngine::report(const VZVirtualMachine::CompletionHandler& handler,
                                  std::exception_ptr error) const {
  if (handler) queue_.async([handler, error] { handler(error); });
}

// The check and the change happen under one lock, so only one of two simultaneous requests can
// win. A second start is told "cannot start a virtual machine that is starting".
bool VirtualMachineEngine::transition(std::initializer_list<VZVirtualMachineState> from,
                                      VZVirtualMachineState next, const char* action,
                                      const VZVirtualMachine::CompletionHandler& handler) {
  {
    std::lock_guard lock(mutex_);
    for (auto allowed : from) {
      if (state_ == allowed) {
        state_ = next;
        return true;
      }
    }
    report(handler, std::make_exception_ptr(VZError(
                        VZError::Code::invalidVirtualMachineStateTransition,
                        std::string("cannot ") + action + " a virtual machine that is " + describe(state_))));
  }
  return false;
}

void VirtualMachineEngine::start(VZVirtualMachine::CompletionHandler handler) {
  if (!transition({VZVirtualMachineState::stopped, VZVirtualMachineState::error},
                  VZVirtualMachineState::starting, "start", handler))
    return;
  submit([this, handler] {
    try {
      sandbox_ = std::make_unique<Sandbox>(configuration_, *directory_, settings_);
      // The state is set before the report, so that the handler does not find the machine still
      // starting.
      setState(VZVirtualMachineState::running, sandbox_->pid());
      report(handler, nullptr);
    } catch (...) {
      sandbox_.reset();
      setState(VZVirtualMachineState::stopped, std::nullopt);
      report(handler, std::current_exception());
    }
  });
}

void VirtualMachineEngine::stop(VZVirtualMachine::CompletionHandler handler) {
  if (!transition({VZVirtualMachineState::running, VZVirtualMachineState::paused},
                  VZVirtualMachineState::stopping, "stop", handler))
    return;
  submit([this, handler] {
    std::exception_ptr error;
    try {
      // The guest may have ended by itself after the request was accepted, and the worker has then
      // already dropped the sandbox. The stop still succeeds.
      if (sandbox_) sandbox_->terminate();
    } catch (...) {
      error = std::current_exception();
    }
    // Dropped even when terminate() failed: the machine counts as stopped and the handler gets the
    // error.
    sandbox_.reset();
    setState(VZVirtualMachineState::stopped, std::nullopt);
    report(handler, error);
  });
}

void VirtualMachineEngine::pause(VZVirtualMachine::CompletionHandler handler) {
  if (!transition({VZVirtualMachineState::running}, VZVirtualMachineState::pausing, "pause", handler)) return;
  submit([this, handler] {
    try {
      sandbox_->freeze();
      setState(VZVirtualMachineState::paused, sandbox_->pid());
      report(handler, nullptr);
    } catch (...) {
      // A failed freeze puts back the state that the request started from, so the pause can be
      // tried again.
      setState(VZVirtualMachineState::running, sandbox_->pid());
      report(handler, std::current_exception());
    }
  });
}

void VirtualMachineEngine::resume(VZVirtualMachine::CompletionHandler handler) {
  if (!transition({VZVirtualMachineState::paused}, VZVirtualMachineState::resuming, "resume", handler))
    return;
  submit([this, handler] {
    try {
      sandbox_->thaw();
      setState(VZVirtualMachineState::running, sandbox_->pid());
      report(handler, nullptr);
    } catch (...) {
      // As with pausing, a failure returns to the earlier state.
      setState(VZVirtualMachineState::paused, sandbox_->pid());
      report(handler, std::current_exception());
    }
  });
}

void VirtualMachineEngine::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // A moved-from std::function has an unspecified value, so it is emptied explicitly to mark
      // the job as queued.
      job = nullptr;
    }
  }
  // The machine is gone (a socket device outlived it): the job still runs,
  // and finds nothing running.
  if (job) {
    // Runs on the caller's thread and outside the lock, because a job may call state(), which
    // takes the same mutex.
    job();
    return;
  }
  wake();
}

void VirtualMachineEngine::wake() {
  // An eventfd adds up what is written, so several wakes before the worker looks become one.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

void VirtualMachineEngine::work() {
  for (;;) {
    std::deque<std::function<void()>> ready;
    bool ending = false;
    {
      std::lock_guard lock(mutex_);
      // The whole batch is taken at once and run without the lock, so jobs may submit further jobs
      // and set the state.
      ready.swap(jobs_);
      // Read under the same lock as the swap. submit() queues nothing once the flag is set, so the
      // batch taken with it is the last and no job is lost.
      ending = stopping_;
    }
    for (auto& job : ready) job();
    if (ending) {
      // The machine was still up at shutdown, so its sandbox is ended here. A failure is only
      // logged, as no handler waits for it.
      if (sandbox_) {
        try {
          sandbox_->terminate();
        } catch (const std::exception& error) {
          spdlog::warn("sandbox {}: {}", directory_->id(), error.what());
        }
        sandbox_.reset();
        setState(VZVirtualMachineState::stopped, std::nullopt);
      }
      return;
    }
    // Jobs may have queued others meanwhile, so the queue is looked at again before sleeping.
    if (!ready.empty()) continue;

    // poll() skips a negative descriptor, so without a sandbox only the eventfd is watched. The
    // array is rebuilt each round because jobs may have made or dropped the sandbox.
    pollfd watched[2] = {{wake_.get(), POLLIN, 0},
                         {sandbox_ ? sandbox_->processDescriptor() : -1, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[0].revents & POLLIN) {
      // The read sets the counter back to zero; otherwise poll() would return at once every time.
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
    }
    if (sandbox_ && (watched[1].revents & POLLIN)) {
      // The guest's init ended by itself: the machine has stopped.
      spdlog::info("sandbox {}: its init program ended; stopping", directory_->id());
      try {
        sandbox_->terminate();
      } catch (const std::exception& error) {
        spdlog::warn("sandbox {}: {}", directory_->id(), error.what());
      }
      sandbox_.reset();
      setState(VZVirtualMachineState::stopped, std::nullopt);
    }
  }
}

VZVirtualMachine::VZVirtualMachine(VZVirtualMachineConfiguration configuration,
                                   VantrelOS::SerialQueue queue) {
  // Counted before the configuration is moved into the engine.
  const auto socketDeviceCount = configuration.socketDevices.size();
  engine_ = std::make_shared<VirtualMachineEngine>(std::move(configuration), std::move(queue));
  for (std::size_t index = 0; index < socketDeviceCount; ++index)
    socketDevices_.push_back(std::make_shared<VZVirtioSocketDevice>(engine_));
}

VZVirtualMachine::~VZVirtualMachine() {
  // The devices go first, so that their listeners close and remove their socket files while the
  // engine and its directory still exist.
  socketDevices_.clear();
  // A device held elsewhere keeps the engine alive, so the machine is ended explicitly and not
  // left to the engine's destructor.
  engine_->shutdown();
}

VZVirtualMachineState VZVirtualMachine::state() const {
  return engine_->state();
}

void VZVirtualMachine::start(CompletionHandler completionHandler) {
  engine_->start(std::move(completionHandler));
}

void VZVirtualMachine::stop(CompletionHandler completionHandler) {
  engine_->stop(std::move(completionHandler));
}

void VZVirtualMachine::pause(CompletionHandler completionHandler) {
  engine_->pause(std::move(completionHandler));
}

void VZVirtualMachine::resume(CompletionHandler completionHandler) {
  engine_->resume(std::move(completionHandler));
}

std::optional<pid_t> VZVirtualMachine::processIdentifier() const {
  return engine_->pid();
}

const std::string& VZVirtualMachine::identifier() const {
  // The reference points into the engine's directory object, so it must not be kept beyond the
  // machine's life.
  return engine_->directory().id();
}

}  // namespace sandbox
