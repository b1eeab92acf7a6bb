// The pod's model: construction, its volumes as VM mounts, the guards on its
// phase, the names it accepts, and the runtime spec of a pod container.
#include "Vantrel/LinuxPod.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include "Vantrel/LinuxContainer.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/LogMetadata.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace Vantrel {

namespace {

// Ids and volume names become guest paths, cgroup paths and keys of the VM's
// mount table: none may climb out of its directory or end a path early.
bool namesOneComponent(const std::string& name) {
  // Only the exact names "." and ".." are refused, so "a..b" or "..." still pass.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string shown(std::string name) {
  // A NUL would cut the error message short wherever it is read as a C string, so it is shown as
  // '?'.
  std::replace(name.begin(), name.end(), '\0', '?');
  return "\"" + name + "\"";
}

void checkLength(const std::string& id, const std::string& what) {
  // Counts what a reader sees as characters, not bytes: a letter with a combining accent counts
  // once. An id of exactly maxIDLength is accepted.
  const auto length = VantrelOCI::graphemeClusterCount(id);
  if (length > LinuxPod::maxIDLength)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       what + " id length " + std::to_string(length) + " exceeds maximum of " +
                           std::to_string(LinuxPod::maxIDLength) + " characters");
}

// An empty pod id is accepted: it names no directory of its own.
std::string checkedPodID(std::string id) {
  checkLength(id, "pod");
  if (!id.empty() && !namesOneComponent(id))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "pod id " + shown(id) + " cannot name a guest path");
  return id;
}

LinuxPod::Configuration configured(const std::function<void(LinuxPod::Configuration&)>& configuration) {
  LinuxPod::Configuration config;
  // An empty function is allowed and leaves the defaults; calling it would throw
  // std::bad_function_call.
  if (configuration) configuration(config);
  return config;
}

// The shortest text that reads back as the same number, whole numbers with ".0".
std::string decimal(double value) {
  // The shortest form of a double needs at most 24 characters, so 64 cannot run out and the error
  // code needs no check.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // 30 is printed as "30" and becomes "30.0", while "0.5" and "1e+30" already read as floating
  // point. The 'n' catches "inf" and "nan", which must not get a suffix.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

LinuxPod::ContainerConfiguration::ContainerConfiguration()
    : mounts(LinuxContainer::defaultMounts()),
      maskedPaths(LinuxContainer::defaultMaskedPaths()),
      readonlyPaths(LinuxContainer::defaultReadonlyPaths()) {}

// Turns each kind of source into a mount at the volume's own path. Network and image sources
// become block devices with the volume's format; tmpfs has no device and ignores the format.
Mount LinuxPod::PodVolume::toMount() const {
  const auto destination = volumePath(name);
  const auto readOnly = [](bool flag) {
    return flag ? std::vector<std::string>{"ro"} : std::vector<std::string>{};
  };
  if (const auto* nbd = std::get_if<NBD>(&source)) {
    std::vector<std::string> attachment;
    // A timeout of 30 becomes "vzTimeout=30.0". It goes with the attachment options, apart from
    // the "ro" that belongs to the mount.
    if (nbd->timeout) attachment.push_back("vzTimeout=" + decimal(*nbd->timeout));
    return Mount::block(format, nbd->url, destination, readOnly(nbd->readOnly), std::move(attachment));
  }
  if (const auto* image = std::get_if<DiskImage>(&source))
    return Mount::block(format, image->path.string(), destination, readOnly(image->readOnly));
  // Relies on tmpfs being the only kind left. If another kind is added to the variant without a
  // branch above, std::get throws std::bad_variant_access here.
  const auto& tmpfs = std::get<Tmpfs>(source);
  std::vector<std::string> options;
  // Without a size no option is passed, and the guest kernel's own tmpfs default applies.
  if (tmpfs.sizeBytes) options.push_back("size=" + std::to_string(*tmpfs.sizeBytes));
  return Mount::any("tmpfs", "tmpfs", destination, std::move(options));
}

LinuxPod::LinuxPod(std::string id, std::shared_ptr<VirtualMachineManager> vmm,
                   std::shared_ptr<spdlog::logger> logger,
                   const std::function<void(Configuration&)>& configuration)
    : id_(checkedPodID(std::move(id))),
      config_(configured(configuration)),
      vmm_(std::move(vmm)),
      logger_(std::move(logger)) {}

LinuxPod::~LinuxPod() = default;

// --- guards and look-ups ---

LinuxPod::CreatedState LinuxPod::createdState(const Phase& phase, const std::string& operation) {
  // Returns a copy, so the caller can go on using it after assigning a new phase.
  if (const auto* created = std::get_if<CreatedState>(&phase)) return *created;
  // A pod that failed earlier reports that original error again instead of a generic wrong-state
  // one, here and in validateForCreate().
  if (const auto* errored = std::get_if<Errored>(&phase)) std::rethrow_exception(errored->error);
  throw VantrelError(VantrelError::Code::invalidState, "failed to " + operation + ": pod must be created");
}

void LinuxPod::validateForCreate(const Phase& phase) {
  if (std::holds_alternative<Initialized>(phase)) return;
  if (const auto* errored = std::get_if<Errored>(&phase)) std::rethrow_exception(errored->error);
  throw VantrelError(VantrelError::Code::invalidState, "pod must be in initialized state to create");
}

// Returns a reference into the locked state. It must not be kept after the lock is released, or
// used after the entry is erased.
LinuxPod::PodContainer& LinuxPod::record(State& state, const std::string& id) {
  const auto found = state.containers.find(id);
  if (found == state.containers.end())
    throw VantrelError(VantrelError::Code::notFound, "container " + id + " not found in pod");
  return found->second;
}

std::shared_ptr<LinuxProcess> LinuxPod::startedProcess(State& state, const std::string& id) {
  const auto found = state.containers.find(id);
  // An unknown container and one without a process yet give the same error, so callers cannot tell
  // them apart from it.
  if (found == state.containers.end() || !found->second.process)
    throw VantrelError(VantrelError::Code::notFound, "container " + id + " not found or not started");
  return found->second.process;
}

void LinuxPod::checkContainerID(const std::string& id) const {
  checkLength(id, "container");
  // This also refuses the empty id, unlike the check on pod ids, because a container's id names
  // its root directory. A pod with an empty id can therefore never clash in the comparison below.
  if (!namesOneComponent(id))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "container id " + shown(id) + " cannot name a guest path");
  // The pod's volumes are attached under its own id, and the pause process
  // has its root at its id's guest path.
  if (id == id_ || id == pauseID())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "container id " + shown(id) + " is reserved by the pod");
}

std::optional<LinuxPod::ContainerState> LinuxPod::containerState(const std::string& id) {
  return state_.withLock([&](State& state) -> std::optional<ContainerState> {
    const auto found = state.containers.find(id);
    // An unknown id is an ordinary answer here and gives no value, whereas record() throws for it.
    if (found == state.containers.end()) return std::nullopt;
    return found->second.state;
  });
}

std::vector<std::string> LinuxPod::listContainers() {
  return state_.withLock([](State& state) {
    // The ids are copied under the lock, so the list is a snapshot that may be out of date once it
    // is returned.
    std::vector<std::string> ids;
    for (const auto& [id, container] : state.containers) ids.push_back(id);
    return ids;
  });
}

void LinuxPod::debug(const std::string& message, const std::map<std::string, std::string>& metadata) const {
  // Logging is optional: with no logger set, messages are dropped.
  if (logger_) VantrelExtras::logEvent(*logger_, spdlog::level::debug, message, metadata);
}

void LinuxPod::warn(const std::string& message) const {
  if (logger_) logger_->warn(message);
}

// --- the runtime spec ---

VantrelOCI::Spec LinuxPod::createDefaultRuntimeSpec(const std::string& containerID,
                                                    const std::string& podID) {
  VantrelOCI::Spec spec;
  spec.version = "";
  spec.hostname = containerID;
  spec.domainname = "";
  spec.root = VantrelOCI::Root{containerRoot(containerID), false};
  spec.process = VantrelOCI::Process();
  spec.process->cwd = "/";
  spec.linux = VantrelOCI::Linux();
  // The pod's id is a level of its own, so its containers share one parent cgroup: "web" in pod
  // "p1" gets "/container/pod/p1/web".
  spec.linux->cgroupsPath = "/container/pod/" + podID + "/" + containerID;
  spec.linux->resources = VantrelOCI::LinuxResources();
  spec.linux->resources->unified = std::map<std::string, std::string>{};
  return spec;
}

// Fills the default spec from the container's configuration. Mounts and namespaces are not set
// here, so the caller has to add them before the spec is complete.
VantrelOCI::Spec LinuxPod::generateRuntimeSpec(const std::string& containerID,
                                               const ContainerConfiguration& config,
                                               const Mount& rootfs) const {
  auto spec = createDefaultRuntimeSpec(containerID, id_);
  spec.process = config.process.toOCI();
  if (config.useInit) {
    std::vector<std::string> arguments{"/.vt-init", "--"};
    arguments.insert(arguments.end(), spec.process->args.begin(), spec.process->args.end());
    spec.process->args = std::move(arguments);
  }
  // The container's own hostname comes first, then the pod's; with neither, the container id set
  // by the default spec remains.
  if (config.hostname)
    spec.hostname = *config.hostname;
  else if (config_.hostname)
    spec.hostname = *config_.hostname;
  spec.linux->sysctl = config.sysctl;
  spec.linux->maskedPaths = config.maskedPaths;
  spec.linux->readonlyPaths = config.readonlyPaths;
  // The root is read-only exactly when its mount carries the "ro" option.
  spec.root->readonly = std::find(rootfs.options.begin(), rootfs.options.end(), "ro") != rootfs.options.end();
  // Limits that do not fit the spec's signed numbers are left out rather
  // than wrapped into nonsense.
  constexpr std::int64_t period = 100000;
  // Dividing the maximum by the period tests the product before it is computed: up to
  // 92233720368547 CPUs fit, and 2 CPUs give a quota of 200000. An unset or zero count leaves the
  // CPU unlimited.
  if (config.cpus && *config.cpus >= 1 && *config.cpus <= INT64_MAX / period) {
    VantrelOCI::LinuxCPU cpu;
    cpu.quota = *config.cpus * period;
    cpu.period = static_cast<std::uint64_t>(period);
    // Written into the resources that the default spec already holds, so the empty unified map
    // stays and CPU and memory can be set independently.
    spec.linux->resources->cpu = cpu;
  }
  // Zero counts as no limit, like an unset value. A number above INT64_MAX would turn negative in
  // the cast below.
  if (config.memoryInBytes && *config.memoryInBytes != 0 &&
      *config.memoryInBytes <= static_cast<std::uint64_t>(INT64_MAX)) {
    VantrelOCI::LinuxMemory memory;
    memory.limit = static_cast<std::int64_t>(*config.memoryInBytes);
    spec.linux->resources->memory = memory;
  }
  return spec;
}

}  // namespace Vantrel
