/*
 * Checks a container's parts, keeps its state and brings its VM and guest up to the point where a
 * process can start. create() runs under the state lock: it collects the mounts, boots the VM,
 * then does the guest work over one agent connection, with the root filesystem before whatever is
 * placed inside it. Success stores a CreatedState for the later operations; a failure after the VM
 * was made stores Errored, and the state queries then rethrow that error. The mount list and
 * mountRootfs() share an order, root filesystem first and writable layer second, and must change
 * together.
 */
#include "Vantrel/LinuxContainer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "Vantrel/GuestMounts.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IgnoringFailure.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace Vantrel {

namespace {

constexpr std::uint32_t directoryPermissions = 0755;

}  // namespace

LinuxContainer::LinuxContainer(std::string id, Mount rootfs, std::optional<Mount> writableLayer,
                               std::shared_ptr<VirtualMachineManager> vmm, Configuration configuration,
                               std::shared_ptr<spdlog::logger> logger)
    : id_(std::move(id)),
      rootfs_(std::move(rootfs)),
      writableLayer_(std::move(writableLayer)),
      config_(std::move(configuration)),
      vmm_(std::move(vmm)),
      logger_(std::move(logger)) {
  // Reads id_, since `id` has been moved from. The limit counts characters as a reader sees them,
  // not bytes: 64 accented letters pass although UTF-8 needs more bytes, and 65 plain ones throw.
  const auto length = VantrelOCI::graphemeClusterCount(id_);
  if (length > maxIDLength)
    throw VantrelError(VantrelError::Code::invalidArgument, "container id length " + std::to_string(length) +
                                                                " exceeds maximum of " +
                                                                std::to_string(maxIDLength) + " characters");
  if (writableLayer_ && !writableLayer_->isBlock())
    throw VantrelError(VantrelError::Code::invalidArgument, "writableLayer must be a block device");
}

namespace {
// A function, so that the settings can be made inside the delegating constructor's argument list.
// An empty `configure` throws std::bad_function_call.
LinuxContainer::Configuration configured(
    const std::function<void(LinuxContainer::Configuration&)>& configure) {
  LinuxContainer::Configuration configuration;
  configure(configuration);
  return configuration;
}
}  // namespace

LinuxContainer::LinuxContainer(std::string id, Mount rootfs, std::optional<Mount> writableLayer,
                               std::shared_ptr<VirtualMachineManager> vmm,
                               std::shared_ptr<spdlog::logger> logger,
                               const std::function<void(Configuration&)>& configure)
    : LinuxContainer(std::move(id), std::move(rootfs), std::move(writableLayer), std::move(vmm),
                     configured(configure), std::move(logger)) {}

LinuxContainer::~LinuxContainer() = default;

std::vector<Mount> LinuxContainer::defaultMounts() {
  // Parents stand before what lies beneath them, /dev before /dev/shm and /sys before
  // /sys/fs/cgroup; a parent mounted later would hide the earlier mount.
  return {
      Mount::any("proc", "proc", "/proc"),
      Mount::any("sysfs", "sysfs", "/sys", {"nosuid", "noexec", "nodev"}),
      Mount::any("devtmpfs", "none", "/dev", {"nosuid", "mode=755"}),
      Mount::any("mqueue", "mqueue", "/dev/mqueue", {"nosuid", "noexec", "nodev"}),
      Mount::any("tmpfs", "tmpfs", "/dev/shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      Mount::any("cgroup2", "none", "/sys/fs/cgroup", {"nosuid", "noexec", "nodev"}),
      Mount::any("devpts", "devpts", "/dev/pts",
                 {"nosuid", "noexec", "newinstance", "gid=5", "mode=0620", "ptmxmode=0666"}),
  };
}

std::vector<std::string> LinuxContainer::defaultMaskedPaths() {
  return {"/proc/asound",
          "/proc/acpi",
          "/proc/kcore",
          "/proc/keys",
          "/proc/latency_stats",
          "/proc/timer_list",
          "/proc/timer_stats",
          "/proc/sched_debug",
          "/proc/scsi",
          "/sys/firmware",
          "/sys/devices/virtual/powercap"};
}

std::vector<std::string> LinuxContainer::defaultReadonlyPaths() {
  return {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
}

// --- state queries ---

void LinuxContainer::validateForCreate(const State& state) {
  if (std::holds_alternative<Initialized>(state) || std::holds_alternative<Stopped>(state)) return;
  if (const auto* errored = std::get_if<Errored>(&state)) std::rethrow_exception(errored->error);
  throw VantrelError(VantrelError::Code::invalidState,
                     "container must be in initialized or stopped state to create");
}

// The reference points into the state variant, so use it only under the lock and before another
// state is assigned.
LinuxContainer::CreatedState& LinuxContainer::createdState(State& state, const std::string& operation) {
  if (auto* created = std::get_if<CreatedState>(&state)) return *created;
  if (const auto* errored = std::get_if<Errored>(&state)) std::rethrow_exception(errored->error);
  throw VantrelError(VantrelError::Code::invalidState,
                     "failed to " + operation + ": container must be created");
}

LinuxContainer::StartedState& LinuxContainer::startedState(State& state, const std::string& operation) {
  if (auto* started = std::get_if<StartedState>(&state)) return *started;
  if (const auto* errored = std::get_if<Errored>(&state)) std::rethrow_exception(errored->error);
  throw VantrelError(VantrelError::Code::invalidState,
                     "failed to " + operation + ": container must be running");
}

// Returns a shared pointer instead of a reference into the state, so the VM object outlives a
// state change while a caller uses it outside the lock.
std::shared_ptr<VirtualMachineInstance> LinuxContainer::vmOf(State& state, const std::string& operation) {
  if (const auto* created = std::get_if<CreatedState>(&state)) return created->vm;
  if (const auto* started = std::get_if<StartedState>(&state)) return started->vm;
  if (const auto* errored = std::get_if<Errored>(&state)) std::rethrow_exception(errored->error);
  throw VantrelError(VantrelError::Code::invalidState,
                     "failed to " + operation + ": container must be created, running, or paused");
}

void LinuxContainer::log(const std::string& text) const {
  if (logger_) logger_->error(text);
}

// --- create ---

void LinuxContainer::create() {
  state_.withLock([&](State& state) {
    validateForCreate(state);

    auto rootfs = rootfs_;
    // Only this copy loses the option; rootfs_ stays as given, and mountRootfs() adds "ro" again
    // when the root filesystem becomes the lower layer.
    rootfs.options = withoutReadOnly(std::move(rootfs.options));
    auto fileMountContext = FileMountContext::prepare(config_.mounts);
    std::vector<Mount> mounts{rootfs};
    if (writableLayer_) mounts.push_back(*writableLayer_);
    mounts.insert(mounts.end(), fileMountContext.transformedMounts.begin(),
                  fileMountContext.transformedMounts.end());

    // The overhead is for the VM alone: with the defaults it gets 4 + 1 = 5 CPUs and 1073741824 +
    // 134217728 = 1207959552 bytes, while cpus() and memoryInBytes() go on reporting 4 and
    // 1073741824. The mounts are filed under id_, the key looked up after the boot.
    VMConfiguration configuration(config_.cpus + config_.cpuOverhead,
                                  config_.memoryInBytes + config_.memoryOverhead, config_.interfaces,
                                  {{id_, mounts}}, config_.bootLog, config_.virtualization);
    auto vm = vmm_->create(StandardVMConfig(std::move(configuration)));
    auto relayManager = std::make_shared<UnixSocketRelayManager>(vm, logger_);

    // An earlier failure leaves the state as it was, so create() may be called again; from here on
    // it ends in Errored.
    try {
      vm->start();
      const bool shares = std::any_of(mounts.begin(), mounts.end(), [](const Mount& mount) {
        return mount.runtimeOptions().kind() == Mount::RuntimeOptions::Kind::virtiofs;
      });
      withAgent(*vm, [&](VirtualMachineAgent& agent) {
        agent.standardSetup();
        const auto attachedByOwner = vm->mounts();
        const auto attached = attachedByOwner.find(id_);
        if (shares) {
          if (vm->virtiofsLayout() == VirtiofsLayout::perTag) {
            agent.mkdir("/run/virtiofs", true, directoryPermissions);
            // A set, since several attachments can name the same tag: two with source "a" give one
            // mount at /run/virtiofs/a.
            std::set<std::string> tags;
            if (attached != attachedByOwner.end())
              for (const auto& filesystem : attached->second)
                if (filesystem.type == "virtiofs") tags.insert(filesystem.source);
            for (const auto& tag : tags) {
              agent.mkdir("/run/virtiofs/" + tag, true, directoryPermissions);
              agent.mount(ociMount("virtiofs", tag, "/run/virtiofs/" + tag, {}));
            }
          } else {
            agent.mount(ociMount("virtiofs", "virtiofs", "/run/virtiofs", {}));
          }
        }
        if (attached == attachedByOwner.end())
          throw VantrelError(VantrelError::Code::notFound, "rootfs mount not found");
        // Comes before the steps that work under root(); what they put there earlier would be
        // hidden by this mount.
        mountRootfs(attached->second, root(), agent);
        if (!fileMountContext.preparedMounts.empty())
          fileMountContext.mountHoldingDirectories(attached->second, agent);
        for (const auto& socket : config_.sockets)
          relayUnixSocket(socket, root(), ports_, *relayManager, agent);
        for (std::size_t i = 0; i < config_.interfaces.size(); ++i)
          agent.setupInterface(*config_.interfaces[i], "eth" + std::to_string(i), i == 0, logger_);
        if (config_.dns) agent.configureDNS(*config_.dns, root());
        if (config_.hosts) agent.configureHosts(*config_.hosts, root());
      });
      // Reached only after the agent connection has closed without error. The file mount context
      // is moved last, as the guest steps above still read it.
      state = CreatedState{vm, relayManager, std::move(fileMountContext)};
    } catch (...) {
      // Taken before the cleanup, whose own failures are ignored, so that the stored and the
      // thrown error are both the original one. Relays stop before the VM they were made with.
      const auto error = std::current_exception();
      VantrelExtras::ignoringFailure([&] { relayManager->stopAll(); });
      VantrelExtras::ignoringFailure([&] { vm->stop(); });
      state = Errored{error};
      throw;
    }
  });
}

void LinuxContainer::mountRootfs(const std::vector<AttachedFilesystem>& attachments,
                                 const std::string& rootfsPath, VirtualMachineAgent& agent) {
  if (attachments.empty()) throw VantrelError(VantrelError::Code::notFound, "rootfs mount not found");
  const auto& first = attachments.front();
  if (!writableLayer_) {
    agent.mount(ociMount(first.type, first.source, rootfsPath, first.options));
    return;
  }
  if (attachments.size() == 1)
    throw VantrelError(VantrelError::Code::notFound, "writable layer mount not found");
  // For id "web" the lower layer goes to /run/container/web/lower and the writable one to
  // /run/container/web/upper, with diff and work inside it.
  const auto base = "/run/container/" + id_;
  const auto lower = base + "/lower";
  const auto upper = writableLayerRoot();
  // overlayfs wants both directories on one filesystem, so they sit side by side in the writable
  // layer.
  const auto upperdir = upper + "/diff";
  const auto workdir = upper + "/work";
  auto lowerOptions = first.options;
  if (std::find(lowerOptions.begin(), lowerOptions.end(), "ro") == lowerOptions.end())
    lowerOptions.push_back("ro");
  agent.mount(ociMount(first.type, first.source, lower, lowerOptions));
  const auto& second = attachments[1];
  agent.mount(ociMount(second.type, second.source, upper, second.options));
  // Made after the writable layer is mounted, or they would lie hidden beneath it and the overlay
  // would not find them.
  agent.mkdir(upperdir, true, directoryPermissions);
  agent.mkdir(workdir, true, directoryPermissions);
  agent.mount(ociMount("overlay", "overlay", rootfsPath,
                       {"lowerdir=" + lower, "upperdir=" + upperdir, "workdir=" + workdir}));
}

}  // namespace Vantrel
