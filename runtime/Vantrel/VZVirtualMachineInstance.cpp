/*
 * Builds one framework VM from a configuration, runs it through its life and opens vsock
 * connections into it. The constructor creates the VM on a queue of its own, and later work on the
 * VM is given that same queue. start() waits for the guest agent and hands it to the time syncer;
 * stop() closes the syncer before the VM goes down. Life-cycle and dial calls run inside
 * withInstanceLock, while the mounts and the hotplug provider have mutexes of their own. Hotplug
 * calls are passed on to the provider, if one is set.
 */
#include "Vantrel/VZVirtualMachineInstance.h"

#include <unistd.h>

#include "Vantrel/VZInstanceExtension.h"
#include "Vantrel/VZVirtualMachineOperations.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/LogMetadata.h"
#include "VantrelExtras/UUIDText.h"
#include "sandbox/DirectorySharing.h"

namespace Vantrel {

namespace ops = VZVirtualMachineOperations;

namespace {

// How often the guest's clock is set while it runs.
constexpr auto clockInterval = std::chrono::seconds(30);

// A framework state without a case here reads as unknown, which start() refuses as not stopped and
// stop() refuses as not running.
VirtualMachineInstanceState instanceState(sandbox::VZVirtualMachineState state) {
  switch (state) {
    case sandbox::VZVirtualMachineState::stopped:
      return VirtualMachineInstanceState::stopped;
    case sandbox::VZVirtualMachineState::running:
      return VirtualMachineInstanceState::running;
    case sandbox::VZVirtualMachineState::starting:
      return VirtualMachineInstanceState::starting;
    case sandbox::VZVirtualMachineState::stopping:
      return VirtualMachineInstanceState::stopping;
    default:
      return VirtualMachineInstanceState::unknown;
  }
}

// Errors that are already the system's own pass through; any other becomes
// an internal error with the failure as its cause.
template <class Body>
auto wrapped(const char* message, Body&& body) {
  try {
    return body();
  } catch (const VantrelError&) {
    throw;
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, message, std::current_exception());
  }
}

// The agent client on a connection; the connection is closed when no client
// can be made on it.
Revovid makeAgent(const VantrelOS::FileHandle& connection) {
  try {
    return Revovid(connection);
  } catch (...) {
    // A standard exception from the close is dropped so that the caller gets the error that kept
    // the client from being made.
    try {
      connection.close();
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace

VZVirtualMachineInstance::VZVirtualMachineInstance(const Configuration& config,
                                                   std::shared_ptr<spdlog::logger> logger)
    : config_(config),
      queue_("com.veduv.vantrel.vzvm." + VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::upper)),
      logger_(logger),
      timeSyncer_(logger) {
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  // Both calls draw on the same allocator, the mounts first, so swapping them could change the
  // block device tags.
  mounts_ = config_.mountAttachments(*allocator).attachments;
  auto vzConfiguration = config_.toVZ(*allocator);
  vm_ = std::make_shared<sandbox::VZVirtualMachine>(std::move(vzConfiguration), queue_);
  // Extensions are called last because they may use the VM, which must exist by then. They receive
  // the instance while its constructor is still running, and an error here means no instance is
  // made.
  for (const auto& extension : config_.extensions)
    if (auto vzExtension = std::dynamic_pointer_cast<VZInstanceExtension>(extension))
      vzExtension->didCreate(*this);
}

// The callback fills a default configuration before any member is built, so an error from it
// leaves nothing to undo.
VZVirtualMachineInstance::VZVirtualMachineInstance(std::shared_ptr<spdlog::logger> logger,
                                                   const std::function<void(Configuration&)>& with)
    : VZVirtualMachineInstance(
          [&] {
            Configuration config;
            with(config);
            return config;
          }(),
          std::move(logger)) {}

VZVirtualMachineInstance::~VZVirtualMachineInstance() = default;

VirtualMachineInstanceState VZVirtualMachineInstance::currentState() const {
  sandbox::VZVirtualMachineState state = sandbox::VZVirtualMachineState::stopped;
  // The state is read on the VM's own queue. The call returns after the block has run, which is
  // what makes capturing the local by reference valid.
  queue_.sync([&] { state = vm_->state(); });
  return instanceState(state);
}

VirtualMachineInstanceState VZVirtualMachineInstance::state() const {
  return currentState();
}

// Returns a copy made under the lock, so callers can walk it without holding the mutex.
std::map<std::string, std::vector<AttachedFilesystem>> VZVirtualMachineInstance::mounts() const {
  std::lock_guard lock(mountsMutex_);
  return mounts_;
}

// Handing out a shared pointer lets callers use the provider after the lock is released, and keeps
// it alive if it is replaced meanwhile.
std::shared_ptr<HotplugProvider> VZVirtualMachineInstance::hotplugProvider() const {
  std::lock_guard lock(providerMutex_);
  return hotplugProvider_;
}

void VZVirtualMachineInstance::setHotplugProvider(std::shared_ptr<HotplugProvider> provider) {
  std::lock_guard lock(providerMutex_);
  hotplugProvider_ = std::move(provider);
}

void VZVirtualMachineInstance::start() {
  withInstanceLock([&] {
    if (currentState() != VirtualMachineInstanceState::stopped)
      throw VantrelError(VantrelError::Code::invalidState,
                         std::string("virtual machine is not stopped ") + describe(currentState()));
    // Only notInstalled leads to an installation; any other availability goes straight on. This
    // happens before the VM starts, so a failed installation leaves it stopped.
    if (config_.rosetta && sandbox::VZLinuxRosettaDirectoryShare::availability() ==
                               sandbox::VZLinuxRosettaAvailability::notInstalled) {
      if (logger_) logger_->info("installing rosetta");
      Configuration::installRosetta();
    }
    ops::start(*vm_, queue_);
    auto agent = makeAgent(ops::waitForAgent(*vm_, queue_));
    if (config_.rosetta) {
      // The syncer does not own the agent yet, so a failure here has to close the connection
      // itself.
      try {
        agent.enableRosetta();
      } catch (...) {
        auto failure = std::current_exception();
        agent.close();
        std::rethrow_exception(failure);
      }
    }
    // The syncer takes the agent only when it holds no earlier loop, so a restart depends on
    // stop() having closed the previous one.
    timeSyncer_.start(agent, clockInterval);
  });
}

// The syncer is closed first, while the guest can still answer, then extensions are told, then the
// VM stops. If only the syncer fails, the caller gets an internalError although the VM is down,
// and a second stop() would throw "vm is not running".
void VZVirtualMachineInstance::stop() {
  withInstanceLock([&] {
    if (currentState() != VirtualMachineInstanceState::running)
      throw VantrelError(VantrelError::Code::invalidState, "vm is not running");
    // A clock keeper that cannot be closed must not keep the VM running: the
    // VM is stopped all the same and the failure reported afterwards.
    std::exception_ptr syncFailure;
    try {
      timeSyncer_.close();
    } catch (...) {
      syncFailure = std::current_exception();
      if (logger_) logger_->error("failed to close the guest time syncer: " + describeError(syncFailure));
    }
    for (const auto& extension : config_.extensions) {
      if (auto vzExtension = std::dynamic_pointer_cast<VZInstanceExtension>(extension)) {
        // Caught separately for each extension, so one that fails does not keep the next from
        // being told.
        try {
          vzExtension->willStop(*this);
        } catch (const std::exception&) {
        }
      }
    }
    // If this throws, its own error goes to the caller and a syncer failure is left only in the
    // log.
    ops::stop(*vm_, queue_);
    if (syncFailure)
      throw VantrelError(VantrelError::Code::internalError, "vm stopped, but its time syncer failed to close",
                         syncFailure);
  });
}

// The syncer pauses before the VM does, so no new clock update is begun for a guest that is
// already frozen.
void VZVirtualMachineInstance::pause() {
  withInstanceLock([&] {
    timeSyncer_.pause();
    ops::pause(*vm_, queue_);
  });
}

// The reverse order of pause(): the guest must run again before updates go to it. If the VM cannot
// resume, the syncer stays paused.
void VZVirtualMachineInstance::resume() {
  withInstanceLock([&] {
    ops::resume(*vm_, queue_);
    timeSyncer_.resume();
  });
}

// Each call opens a new connection, separate from the one the time syncer holds. Failures in
// connecting or in making the client come out as VantrelError, wrapped when they are of another
// kind.
Revovid VZVirtualMachineInstance::dialRevovid() {
  return withInstanceLock([&] {
    return wrapped("failed to dial agent", [&] {
      auto connection = ops::connect(*vm_, queue_, Revovid::port);
      return makeAgent(ops::takeDescriptor(*connection));
    });
  });
}

std::shared_ptr<VirtualMachineAgent> VZVirtualMachineInstance::dialAgent() {
  return std::make_shared<Revovid>(dialRevovid());
}

// The caller owns the returned descriptor and must close it; the socket relay does so through its
// pump or its error path.
VantrelOS::FileHandle VZVirtualMachineInstance::dial(std::uint32_t port) {
  return withInstanceLock([&] {
    return wrapped("failed to dial vsock port", [&] {
      auto connection = ops::connect(*vm_, queue_, port);
      return ops::takeDescriptor(*connection);
    });
  });
}

std::shared_ptr<VsockListener> VZVirtualMachineInstance::listen(std::uint32_t port) {
  std::weak_ptr<sandbox::VZVirtualMachine> vm = vm_;
  auto queue = queue_;
  // The callback holds the VM weakly, so a listener kept by a relay does not keep the VM alive;
  // once the VM is gone there is nothing to remove. The queue is copied because the callback may
  // outlive this instance.
  auto listener = std::make_shared<VsockListener>(port, [vm, queue](std::uint32_t stoppedPort) {
    if (auto machine = vm.lock()) ops::removeListener(*machine, queue, stoppedPort);
  });
  auto vzListener = std::make_shared<sandbox::VZVirtioSocketListener>();
  // The delegate is set before listening begins, so the first connection already finds its
  // receiver.
  vzListener->delegate = listener;
  ops::listen(*vm_, queue_, port, vzListener);
  return listener;
}

// Without a provider this throws, because the caller needs the attached filesystem it returns. The
// mutex is released before the provider is called, so a slow hotplug does not block
// setHotplugProvider().
AttachedFilesystem VZVirtualMachineInstance::hotplug(const Mount& mount, const std::string& id) {
  auto provider = hotplugProvider();
  if (!provider) throw VantrelError(VantrelError::Code::unsupported, "hotplug not supported");
  return provider->hotplug(mount, id);
}

// Without a provider this silently does nothing, and so do the release and VirtioFS calls below,
// so callers can make them for a VM that has no hotplug.
void VZVirtualMachineInstance::registerMounts(const std::string& id, const AttachedFilesystem& rootfs,
                                              const std::vector<Mount>& additionalMounts) {
  if (auto provider = hotplugProvider()) provider->registerMounts(id, rootfs, additionalMounts);
}

void VZVirtualMachineInstance::releaseHotplug(const std::string& id) {
  if (auto provider = hotplugProvider()) provider->releaseHotplug(id);
}

// Returning normally does not prove the shares were attached: with no provider set, the mounts are
// ignored without an error.
void VZVirtualMachineInstance::hotplugVirtioFS(const std::vector<Mount>& mounts, const std::string& id) {
  if (auto provider = hotplugProvider()) provider->hotplugVirtioFS(mounts, id);
}

void VZVirtualMachineInstance::releaseVirtioFS(const std::string& id) {
  if (auto provider = hotplugProvider()) provider->releaseVirtioFS(id);
}

}  // namespace Vantrel
