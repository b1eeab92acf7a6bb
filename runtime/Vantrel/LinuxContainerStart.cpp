// The runtime spec of a container's processes, the mounts its init process
// sees, and start().
#include <algorithm>

#include "Vantrel/GuestMounts.h"
#include "Vantrel/LinuxContainer.h"
#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace {

bool hasOption(const std::vector<std::string>& options, const std::string& option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

// Splits on '/' and drops empty parts: "/a//b/" gives "a" and "b", while "/" and the empty path
// give nothing. The number of parts serves as the depth of a mount.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes size() because a trailing slash puts start exactly there. For "/a/", start
  // reaches 3, find() returns npos, the empty part is skipped and the loop ends.
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Lexical clean-up of a destination; nothing is looked up.
std::string normalised(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (const auto& part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, an absolute path stays at the root while a relative one keeps the "..":
      // "/a/./b/../c" becomes "/a/c", "/../x" becomes "/x" and "../x" is unchanged.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) result += (i ? "/" : "") + kept[i];
  // Only a relative path can end up empty here, such as "a/..", and it is then written as ".".
  return result.empty() ? "." : result;
}

}  // namespace

std::vector<Mount> LinuxContainer::defaultOCIMounts() {
  // Parents are listed before the mounts inside them, /dev before /dev/pts and /sys before
  // /sys/fs/cgroup. Mounted the other way round, the parent would cover its child.
  return {
      Mount::any("proc", "proc", "/proc"),
      Mount::any("tmpfs", "tmpfs", "/dev", {"nosuid", "mode=755", "size=65536k"}),
      Mount::any("devpts", "devpts", "/dev/pts",
                 {"nosuid", "noexec", "newinstance", "gid=5", "mode=0620", "ptmxmode=0666"}),
      Mount::any("sysfs", "sysfs", "/sys", {"nosuid", "noexec", "nodev"}),
      Mount::any("mqueue", "mqueue", "/dev/mqueue", {"nosuid", "noexec", "nodev"}),
      Mount::any("tmpfs", "tmpfs", "/dev/shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      Mount::any("cgroup2", "none", "/sys/fs/cgroup", {"nosuid", "noexec", "nodev"}),
  };
}

std::vector<VantrelOCI::Mount> sortMountsByDestinationDepth(std::vector<VantrelOCI::Mount> mounts) {
  // Shallow destinations come first, so that no parent is mounted over its child: "/" has depth 0,
  // "/dev" 1 and "/dev/pts" 2. The sort is stable, so mounts of equal depth keep the order they
  // were given, which decides which of two mounts on the same destination ends up on top.
  std::stable_sort(mounts.begin(), mounts.end(), [](const VantrelOCI::Mount& a, const VantrelOCI::Mount& b) {
    return components(a.destination).size() < components(b.destination).size();
  });
  return mounts;
}

std::vector<VantrelOCI::Mount> cleanAndSortMounts(std::vector<VantrelOCI::Mount> mounts) {
  // Must precede the sort, which counts "." and ".." as parts: "/a/../b" would count as depth 3,
  // but once cleaned to "/b" it has depth 1.
  for (auto& mount : mounts) mount.destination = normalised(mount.destination);
  return sortMountsByDestinationDepth(std::move(mounts));
}

VantrelOCI::Spec LinuxContainer::createDefaultRuntimeSpec(const std::string& id) {
  VantrelOCI::Spec spec;
  spec.version = "";
  spec.hostname = id;
  spec.domainname = "";
  spec.root = VantrelOCI::Root{"/run/container/" + id + "/rootfs", false};
  spec.process = VantrelOCI::Process();
  spec.process->cwd = "/";
  spec.linux = VantrelOCI::Linux();
  spec.linux->cgroupsPath = "/container/" + id;
  spec.linux->resources = VantrelOCI::LinuxResources();
  return spec;
}

// Builds the spec shared by the init process and exec'd ones. Mounts are left empty here: start()
// fills them in for the init process, and execLocked() swaps in its own process section.
VantrelOCI::Spec LinuxContainer::generateRuntimeSpec() const {
  auto spec = createDefaultRuntimeSpec(id_);
  spec.process = config_.process.toOCI();
  if (config_.useInit) {
    // The configured command becomes the argument of the small init: {"sh", "-c"} turns into
    // {"/.vt-init", "--", "sh", "-c"}. The path exists in the container because containerMounts()
    // binds it under the same useInit flag.
    std::vector<std::string> arguments{"/.vt-init", "--"};
    arguments.insert(arguments.end(), spec.process->args.begin(), spec.process->args.end());
    spec.process->args = std::move(arguments);
  }
  if (config_.hostname) spec.hostname = *config_.hostname;
  spec.linux->sysctl = config_.sysctl;
  spec.linux->maskedPaths = config_.maskedPaths;
  spec.linux->readonlyPaths = config_.readonlyPaths;
  // With a writable layer the root stays writable even when the image below it is attached "ro",
  // since changes go to the layer.
  spec.root->readonly = hasOption(rootfs_.options, "ro") && !writableLayer_;

  VantrelOCI::LinuxResources resources;
  resources.memory = VantrelOCI::LinuxMemory();
  resources.memory->limit = static_cast<std::int64_t>(config_.memoryInBytes);
  resources.cpu = VantrelOCI::LinuxCPU();
  // The quota is CPU time per period, so 2 CPUs give 200000 in each 100000, which is two CPUs
  // fully used.
  resources.cpu->quota = config_.cpus * 100000;
  resources.cpu->period = 100000;
  resources.unified = std::map<std::string, std::string>{};
  spec.linux->resources = resources;

  spec.linux->namespaces.clear();
  // Network and user namespaces are not in the list, so the container shares those of the guest.
  for (const auto type : {VantrelOCI::LinuxNamespaceType::cgroup, VantrelOCI::LinuxNamespaceType::ipc,
                          VantrelOCI::LinuxNamespaceType::mount, VantrelOCI::LinuxNamespaceType::pid,
                          VantrelOCI::LinuxNamespaceType::uts})
    spec.linux->namespaces.push_back({type, ""});
  return spec;
}

std::vector<VantrelOCI::Mount> LinuxContainer::containerMounts(
    VirtualMachineInstance& vm, const FileMountContext& fileMountContext) const {
  std::vector<VantrelOCI::Mount> mounts;
  const auto all = vm.mounts();
  const auto found = all.find(id_);
  if (found != all.end()) {
    const auto holding = fileMountContext.holdingDirectoryTags();
    // The first entry under this id is skipped, and the second too when there is a writable layer,
    // because these make up the root and are not mounts inside it. This relies on the VM's table
    // keeping them at the front.
    const std::size_t skipped = writableLayer_ ? 2 : 1;
    for (std::size_t i = skipped; i < found->second.size(); ++i) {
      const auto& attached = found->second[i];
      // Shares that merely hold single files are not shown to the container as directories; the
      // bind mounts added after the loop expose the files themselves.
      if (holding.count(attached.source)) continue;
      mounts.push_back(containerMountOf(attached));
    }
  }
  for (auto& bind : fileMountContext.ociBindMounts()) mounts.push_back(std::move(bind));
  if (config_.useInit) mounts.push_back(ociMount("bind", "/sbin/revovid", "/.vt-init", {"bind", "ro"}));
  // Only sockets going into the container need a bind mount, from the guest's relay path to the
  // configured destination.
  for (const auto& socket : config_.sockets)
    if (socket.direction == UnixSocketConfiguration::Direction::into)
      mounts.push_back(
          ociMount("bind", "/run/sockets/" + socket.id() + ".sock", socket.destination.string(), {"bind"}));
  return mounts;
}

void LinuxContainer::start() {
  state_.withLock([&](State& state) {
    // A copy, so the VM and relay manager remain usable after state is overwritten below. Anything
    // that throws before the try block leaves the container in its created state.
    auto created = createdState(state, "start");
    std::shared_ptr<VirtualMachineAgent> agent = created.vm->dialAgent();
    auto spec = generateRuntimeSpec();
    spec.mounts = cleanAndSortMounts(containerMounts(*created.vm, created.fileMountContext));
    auto stdio = stdioOnHostPorts(config_.process, ports_);
    auto process = std::make_shared<LinuxProcess>(id_, id_, std::move(spec), std::move(stdio),
                                                  config_.ociRuntimePath, agent, created.vm, logger_);
    try {
      process->start();
    } catch (...) {
      // Kept before the clean-up runs. Failures while closing the agent or stopping the VM are
      // swallowed, so the caller and the Errored state both get the reason the start failed.
      const auto error = std::current_exception();
      try {
        agent->close();
      } catch (...) {
      }
      try {
        created.vm->stop();
      } catch (...) {
      }
      state = Errored{error};
      throw;
    }
    // The VM and relay manager move on to the started state, with no exec'd processes registered
    // yet.
    state = StartedState{created.vm, process, created.relayManager, {}, created.fileMountContext};
  });
}

}  // namespace Vantrel
