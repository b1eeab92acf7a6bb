/*
 * Boots a sandbox from a virtual machine configuration and takes it down again. The constructor
 * attaches the disks, finds the bridges and saves a record, then fills a ChildPlan, launches the
 * process, waits for its namespaces, places it in its cgroups and network, and lets it go on to
 * its init. Two channels join parent and child: go carries the child's readiness and the parent's
 * release, while failure carries a failed step or just closes. Teardown runs through terminate(),
 * which the destructor and a failed constructor also use; it stops the process before releasing
 * what the process was using.
 */
#include "sandbox/Sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "sandbox/DiskMount.h"
#include "sandbox/GuestLayout.h"
#include "sandbox/GuestNetwork.h"
#include "sandbox/KernelCommandLine.h"
#include "sandbox/Launcher.h"
#include "sandbox/UserNamespace.h"
#include "sandbox/VZError.h"
#include "vmnet/vmnet.h"
#include "vsock/HostService.h"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// How long the sandbox's first process may take to reach its init program.
constexpr auto bootLimit = std::chrono::seconds(30);

[[noreturn]] void failBoot(VZError::Code code, const std::string& text) {
  throw VZError(code, text);
}

std::string describe(const std::exception& error) {
  return error.what();
}

struct Pipe {
  VantrelOS::UniqueDescriptor readEnd;
  VantrelOS::UniqueDescriptor writeEnd;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {VantrelOS::UniqueDescriptor(ends[0]), VantrelOS::UniqueDescriptor(ends[1])};
}

// The host service's pair: one message per request or reply.
Pipe makeServiceChannel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  return {VantrelOS::UniqueDescriptor(ends[0]), VantrelOS::UniqueDescriptor(ends[1])};
}

// A one-way channel that, unlike a pipe, can be written after its reader
// has gone without a SIGPIPE (a child that failed early).
Pipe makeChannel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  return {VantrelOS::UniqueDescriptor(ends[0]), VantrelOS::UniqueDescriptor(ends[1])};
}

// A copy of the descriptor numbered above those the child places (the
// standard ones and the host service's), so that placing them cannot
// overwrite it.
VantrelOS::UniqueDescriptor highCopy(int fd) {
  // The kernel picks the lowest free number at or above the one given. The copy closes on exec,
  // which is how the failure pipe comes to close when the init program starts.
  VantrelOS::UniqueDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, hostServiceDescriptor + 1));
  if (!copy.valid()) throw std::system_error(errno, std::generic_category(), "fcntl");
  return copy;
}

// The bridge of a network device's attachment; the built-in NAT is a shared
// network on the guest's own subnet.
std::string bridgeFor(const VZVirtioNetworkDeviceConfiguration& device) {
  if (auto vmnetAttachment = dynamic_cast<const VZVmnetNetworkDeviceAttachment*>(device.attachment.get())) {
    if (!vmnetAttachment->network())
      failBoot(VZError::Code::networkError, "a network device without a network");
    return vmnetAttachment->network()->bridgeName;
  }
  const auto& block = *device.guest.ipv4Address;
  auto gateway = block.gateway();
  if (device.guest.ipv4Gateway && block.contains(*device.guest.ipv4Gateway))
    gateway = *device.guest.ipv4Gateway;
  vmnet::vmnet_return_t status = vmnet::VMNET_FAILURE;
  auto configuration = vmnet::vmnet_network_configuration_create(vmnet::VMNET_SHARED_MODE, &status);
  vmnet::vmnet_network_configuration_disable_dhcp(configuration);
  // in_addr holds network byte order, hence htonl. The address given with the mask is the
  // gateway's, not the base address of the subnet.
  const in_addr subnet{htonl(gateway.value)};
  const in_addr mask{htonl(block.prefix.prefixMask32())};
  status = vmnet::vmnet_network_configuration_set_ipv4_subnet(configuration, &subnet, &mask);
  if (status != vmnet::VMNET_SUCCESS)
    failBoot(VZError::Code::networkError, "the NAT subnet " + block.description() + " is not usable");
  auto network = vmnet::vmnet_network_create(configuration, &status);
  if (!network || status != vmnet::VMNET_SUCCESS)
    failBoot(VZError::Code::networkError,
             "cannot make the NAT network for " + block.description() + ", status " + std::to_string(status));
  return network->bridgeName;
}

// A rule reads like "c 1:3 rwm" for the null device; a read-only disk gets "rm", which drops
// writing but keeps reading and making the node.
std::string deviceRule(char type, unsigned major, unsigned minor, bool writable = true) {
  return std::string(1, type) + " " + std::to_string(major) + ":" + std::to_string(minor) +
         (writable ? " rwm" : " rm");
}

// The usual character devices, and the rules that let the guest use them
// (with its terminals: the pseudo-terminal multiplexer and its devices).
void addStandardDevices(ChildPlan& plan, std::vector<std::string>& allowed, bool withHypervisor) {
  const auto dev = plan.devPath + "/";
  const struct {
    const char* name;
    unsigned major, minor;
  } characterDevices[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                          {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (const auto& device : characterDevices) {
    plan.nodes.push_back({dev + device.name, S_IFCHR | 0666, makedev(device.major, device.minor)});
    allowed.push_back(deviceRule('c', device.major, device.minor));
  }
  // Neither rule has a planned node: "ptmx" is a link into "pts" below, but opening what it leads
  // to still needs the rule.
  allowed.push_back(deviceRule('c', 5, 2));
  allowed.push_back("c 136:* rwm");
  if (withHypervisor) {
    plan.nodes.push_back({dev + "kvm", S_IFCHR | 0660, makedev(10, 232)});
    allowed.push_back(deviceRule('c', 10, 232));
  }
  plan.links = {{"pts/ptmx", dev + "ptmx"},
                {"/proc/self/fd", dev + "fd"},
                {"/proc/self/fd/0", dev + "stdin"},
                {"/proc/self/fd/1", dev + "stdout"},
                {"/proc/self/fd/2", dev + "stderr"}};
  // Links and directories are assigned, not appended, so this function must run before the
  // constructor adds its vsock and share directories, or those would be lost.
  plan.directories = {dev + "pts", dev + "shm"};
}

// What the child reported on the failure pipe, which closes when the init
// program starts or the process ends; none when nothing was reported.
std::optional<ChildFailure> readChildFailure(int fd, Clock::time_point deadline) {
  ChildFailure reported;
  std::size_t received = 0;
  // A read may bring only part of the report, so pieces are gathered until the structure is full.
  // If the pipe closes before that, as it does on a normal start, there is no report.
  while (received < sizeof reported) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      failBoot(VZError::Code::internalError, "the sandbox did not start its init program in time");
    pollfd entry{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check, so signals cannot
    // stretch the wait; less than one whole millisecond left counts as expired.
    if (::poll(&entry, 1, int(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, reinterpret_cast<char*>(&reported) + received, sizeof reported - received);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    received += std::size_t(got);
  }
  return reported;
}

// Waits for the child's word that its namespaces are made; false when it
// ended (or failed a step) instead.
bool awaitNamespaces(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      failBoot(VZError::Code::internalError, "the sandbox did not make its namespaces in time");
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, int(left.count())) <= 0) continue;
    char word = 0;
    const ssize_t got = ::read(fd, &word, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read of zero bytes means that the child's end has closed. That shows only because the
    // constructor closes its own copy of that end before calling here.
    return got == 1 && word == 'r';
  }
}

// The guest's init is never the victim of its own memory running out; the
// processes it starts are (it sets theirs back). A host whose root lacks
// CAP_SYS_RESOURCE cannot lower a score: the init then leaves its own at
// what it is and puts those of its processes above it.
void protectFromOutOfMemory(pid_t pid) {
  const auto path = "/proc/" + std::to_string(pid) + "/oom_score_adj";
  VantrelOS::UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid()) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // -1000 is the lowest score the kernel accepts and takes the process out of the out-of-memory
  // killer's choice. A refusal with EACCES is the one failure let through.
  if (::write(file.get(), "-1000", 5) != 5 && errno != EACCES)
    throw std::system_error(errno, std::generic_category(), "cannot protect the init program: " + path);
}

// The guest path's place under the mount point.
std::string underRoot(const std::string& root, std::string_view guestPath) {
  return root + std::string(guestPath);
}

}  // namespace

SandboxProcess::~SandboxProcess() {
  // A process that was already waited for needs nothing more. Otherwise it is killed and reaped
  // here, as it would stay a zombie for as long as this program runs.
  if (reaped_) return;
  kill();
  waitForEnd(std::chrono::minutes(1));
}

bool SandboxProcess::hasEnded() const {
  // A zero timeout makes this a plain look at the pidfd, which turns readable when the process
  // ends; the process is not reaped by it.
  pollfd entry{pidfd_.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Signalling through the pidfd cannot hit another process that was given the same number later.
// The target is the first process of its PID namespace, so the kernel ends the others in it too.
void SandboxProcess::kill() const {
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

bool SandboxProcess::waitForEnd(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{pidfd_.get(), POLLIN, 0};
    // Time left is clamped at zero because a negative timeout would make poll wait without end; a
    // limit of zero thus checks once.
    const int ready = ::poll(&entry, 1, int(std::max<long long>(0, left.count())));
    if (ready == 1) break;
    if (ready < 0 && errno == EINTR) continue;
    if (left.count() <= 0 || ready == 0) return false;
  }
  siginfo_t info{};
  // The process has ended by now, so this collects it without a real wait. A second waitid would
  // find no child, which is why reaped_ is set and tested first.
  while (::waitid(P_PIDFD, id_t(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  reaped_ = true;
  return true;
}

Sandbox::HostLinks::~HostLinks() {
  removeHostLinks(names);
}

Sandbox::Sandbox(const VZVirtualMachineConfiguration& configuration, SandboxDirectory& directory,
                 const Settings& settings)
    : directory_(directory), settings_(settings) {
  try {
    const auto commandLine = KernelCommandLine::parse(configuration.bootLoader->commandLine);
    auto record = directory_.record();
    record.kernel = configuration.bootLoader->kernelURL.string();
    std::error_code sizeError;
    // The error is dropped, so a kernel file that cannot be read does not stop the boot; it is
    // only recorded, not run.
    record.kernelSize = std::filesystem::file_size(configuration.bootLoader->kernelURL, sizeError);

    // Every disk on a loop device, in configuration order ("/dev/vda" first).
    for (const auto& device : configuration.storageDevices) {
      auto image = dynamic_cast<const VZDiskImageStorageDeviceAttachment*>(device.attachment.get());
      if (!image)
        failBoot(VZError::Code::notSupported, "network block devices cannot be attached to a sandbox");
      loops_.push_back(std::make_unique<LoopDevice>(
          image->url(), image->isReadOnly(), image->cachingMode() == VZDiskImageCachingMode::uncached));
      // The configured limit replaces LoopDevice's default of 20 seconds and applies to each disk
      // separately, so several stuck disks add up their waits.
      loops_.back()->detachLimit = settings_.teardownLimit;
      record.loopDevices.push_back({loops_.back()->path(), loops_.back()->backingFile()});
    }

    std::vector<VethPlan> interfaces;
    for (std::size_t index = 0; index < configuration.networkDevices.size(); ++index) {
      const auto& device = configuration.networkDevices[index];
      // Linux interface names hold at most 15 characters: "nv", ten of the id, "-" and a two-digit
      // index come to exactly 2 + 10 + 1 + 2 = 15.
      interfaces.push_back({"nv" + directory_.id().substr(0, 10) + "-" + std::to_string(index),
                            "eth" + std::to_string(index), bridgeFor(device), device.macAddress,
                            device.guest});
      record.hostLinks.push_back(interfaces.back().hostName);
    }
    for (const auto& group : CgroupSet::plannedPaths(settings_.cgroupParent, directory_.id()))
      record.cgroups.push_back(group.string());
    // The record is saved before the cgroups and host links are made, with names worked out in
    // advance, so it already names them if this process dies halfway.
    directory_.save(record);
    // This object exists before the links do, so a boot that fails at a later step still has them
    // removed through its destructor.
    hostLinks_ = std::make_unique<HostLinks>();
    hostLinks_->names = record.hostLinks;

    const auto& guestIds = settings_.guestIds;
    const auto userNamespace = makeUserNamespace(guestIds);
    std::vector<GuestHostService::Disk> disks;
    // The disks, loops_ and the configured storage devices share one index, which the root lookup
    // and the "vd" names below rely on: "/dev/vdb" gives 1 and so means loops_[1].
    for (std::size_t index = 0; index < loops_.size(); ++index)
      disks.push_back({loops_[index]->device(), loops_[index]->path(),
                       configuration.storageDevices[index].attachment->isReadOnly()});
    // The guest's end of its vsock directory is its own.
    if (::chown(directory_.vsockDirectory().c_str(), guestIds.uidBase, guestIds.gidBase) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot hand the vsock directory to the guest");

    ChildPlan plan;
    plan.root = directory_.rootMountPoint().string();
    plan.devPath = plan.root + "/dev";
    plan.procPath = plan.root + "/proc";
    plan.sysPath = plan.root + "/sys";
    plan.devOptions = "mode=755,size=65536k,uid=" + std::to_string(guestIds.uidBase) +
                      ",gid=" + std::to_string(guestIds.gidBase);
    plan.guestRootUid = guestIds.uidBase;
    plan.guestRootGid = guestIds.gidBase;
    plan.rootReadOnly = commandLine.readOnly;
    VantrelOS::UniqueDescriptor rootMount;
    if (auto index = commandLine.rootBlockDevice()) {
      if (*index >= loops_.size())
        failBoot(VZError::Code::invalidVirtualMachineConfiguration,
                 "the root " + commandLine.root + " is not a configured block device");
      // An image that is itself read-only forces a read-only mount even when the command line says
      // "rw".
      rootMount =
          mountDisk(loops_[*index]->path(), commandLine.rootType.empty() ? "ext4" : commandLine.rootType,
                    plan.rootReadOnly || disks[*index].readOnly, 0, "", userNamespace.get());
      // The plan borrows the number only; rootMount must stay open until the launch has given the
      // child its own copy.
      plan.rootMountFd = rootMount.get();
    } else {
      std::optional<std::filesystem::path> shared;
      // Only a single-directory share can be the root; a share of several directories with the
      // same tag is passed over. If tags repeat, the last match wins.
      for (const auto& device : configuration.directorySharingDevices)
        if (device.tag == commandLine.root)
          if (auto single = dynamic_cast<const VZSingleDirectoryShare*>(device.share.get()))
            shared = single->directory.url;
      if (!shared)
        failBoot(VZError::Code::invalidVirtualMachineConfiguration,
                 "the root " + commandLine.root + " is neither a block device nor a shared directory");
      plan.rootSource = shared->string();
    }

    std::vector<std::string> allowedDevices;
    addStandardDevices(plan, allowedDevices, configuration.platform.isNestedVirtualizationEnabled);
    for (std::size_t index = 0; index < loops_.size(); ++index) {
      const auto device = loops_[index]->device();
      // The node has a "vd" name but the loop device's own number, so index 2 becomes "vdc" and
      // leads to the third disk's loop device.
      plan.nodes.push_back({plan.devPath + "/vd" + char('a' + index), S_IFBLK | 0660, device});
      allowedDevices.push_back(deviceRule('b', major(device), minor(device), !disks[index].readOnly));
    }
    // The device rules go in with the limits here, so every node the guest may open must have been
    // added to allowedDevices before this point.
    cgroups_ = std::make_unique<CgroupSet>(settings_.cgroupParent, directory_.id(),
                                           CgroupSet::Limits{configuration.cpuCount, configuration.memorySize,
                                                             settings_.pidsLimit, allowedDevices},
                                           CgroupSet::Owner{guestIds.uidBase, guestIds.gidBase});

    // A share is the host's filesystem: its set-user-id files and device
    // nodes mean nothing in the guest, and read-only stays so.
    constexpr std::uint64_t shareAttributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    // Held until the child has mounted the shares they map.
    std::vector<VantrelOS::UniqueDescriptor> ownerMappings;
    const auto shareBind = [&](const VZSharedDirectory& shared, const std::string& target) {
      ChildPlan::Bind bind{shared.url.string(), target,
                           shareAttributes | (shared.readOnly ? MOUNT_ATTR_RDONLY : 0)};
      // The bind holds a bare number, while ownerMappings owns the descriptor and so has to
      // outlive the child's mounting.
      if (shared.owner) {
        ownerMappings.push_back(makeOwnerMapping(guestIds, shared.owner->uid, shared.owner->gid));
        bind.idmapFd = ownerMappings.back().get();
      }
      return bind;
    };
    const auto vsockTarget = underRoot(plan.root, guestVsockDirectory);
    plan.directories.push_back(vsockTarget);
    plan.binds.push_back(
        {directory_.vsockDirectory().string(), vsockTarget, shareAttributes | MOUNT_ATTR_NOEXEC});
    if (!configuration.directorySharingDevices.empty())
      plan.directories.push_back(underRoot(plan.root, guestShareRoot));
    // Directories are listed parent first: the share root, then the tag, then each name inside it.
    // A share used as the root also gets its place here, since the loop does not leave it out.
    for (const auto& device : configuration.directorySharingDevices) {
      const auto deviceTarget = underRoot(plan.root, guestShareRoot) + "/" + device.tag;
      plan.directories.push_back(deviceTarget);
      if (auto single = dynamic_cast<const VZSingleDirectoryShare*>(device.share.get())) {
        plan.binds.push_back(shareBind(single->directory, deviceTarget));
      } else if (auto multiple = dynamic_cast<const VZMultipleDirectoryShare*>(device.share.get())) {
        for (const auto& [name, shared] : multiple->directories) {
          plan.directories.push_back(deviceTarget + "/" + name);
          plan.binds.push_back(shareBind(shared, deviceTarget + "/" + name));
        }
      }
    }
    plan.init = commandLine.init;
    // The init path is its own first argument, as programs expect: "init=/bin/a -- x y" gives
    // "/bin/a", "x", "y".
    plan.arguments.push_back(commandLine.init);
    plan.arguments.insert(plan.arguments.end(), commandLine.initArguments.begin(),
                          commandLine.initArguments.end());
    plan.environment = {
        "HOME=/", "TERM=linux",
        std::string(vsock::hostServiceVariable) + "=" + std::to_string(hostServiceDescriptor)};
    // The plan's lists are complete here; what follows sets only descriptor numbers.
    plan.prepare();

    auto service = makeServiceChannel();
    hostService_ = std::make_unique<GuestHostService>(std::move(service.readEnd), disks, userNamespace.get());
    auto guestService = highCopy(service.writeEnd.get());
    // The original goes at once, and the high copy after the launch. The sandbox then holds the
    // only guest end, and the host's end can notice when it closes.
    service.writeEnd.reset();
    plan.userNamespaceFd = userNamespace.get();
    plan.hostServiceFd = guestService.get();

    auto go = makeChannel();
    go.readEnd = highCopy(go.readEnd.get());
    auto failure = makePipe();
    failure.writeEnd = highCopy(failure.writeEnd.get());
    VantrelOS::UniqueDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) throw std::system_error(errno, std::generic_category(), "/dev/null");
    auto nullCopy = highCopy(null.get());
    VantrelOS::UniqueDescriptor console;
    // Only the first serial port serves as the console, and it is copied so that the attachment
    // keeps its own descriptor.
    if (!configuration.serialPorts.empty() && configuration.serialPorts.front().attachment &&
        configuration.serialPorts.front().attachment->outputDescriptor() >= 0)
      console = highCopy(configuration.serialPorts.front().attachment->outputDescriptor());
    plan.goFd = go.readEnd.get();
    // The child also gets a copy of the parent's end. While that copy is open, the child cannot
    // see the parent hang up, so the plan names it.
    plan.goPeerFd = go.writeEnd.get();
    plan.failureFd = failure.writeEnd.get();
    plan.nullFd = nullCopy.get();
    plan.consoleFd = console.get();

    auto launched = launchSandboxProcess(plan);
    // From here on process_ owns the child, so any later failure ends it through
    // terminateQuietly().
    process_ = std::make_unique<SandboxProcess>(launched.pid, std::move(launched.pidfd));
    // The child has its own copies of these ends. If the parent kept its own, neither channel
    // would report a close when the child dies, and both waits below would run to the deadline.
    go.readEnd.reset();
    failure.writeEnd.reset();
    guestService.reset();
    rootMount.reset();

    // Placing the process fails when it has already ended, having failed a
    // step of its own: its report then says more than the placement's error.
    const auto deadline = Clock::now() + bootLimit;
    // The child's "r" arrives on the same socket pair that later carries the "g" back. Both waits
    // share one deadline, so a slow first step leaves less time for the second.
    const bool namespacesMade = awaitNamespaces(go.writeEnd.get(), deadline);
    std::exception_ptr placementFailure;
    if (namespacesMade) {
      try {
        // A guest starts with ordinary scheduling whatever its owner's; a
        // real-time process could not join a cpu group without a budget.
        const sched_param ordinary{};
        ::sched_setscheduler(process_->pid(), SCHED_OTHER, &ordinary);
        // Limits, memory protection and interfaces are in place before the "g" is sent, so the
        // init program does not start ahead of them.
        cgroups_->addProcess(process_->pid());
        protectFromOutOfMemory(process_->pid());
        attachInterfaces(process_->pid(), interfaces);
        // If the child is already gone, MSG_NOSIGNAL turns the signal into an error, which is
        // ignored: a step the child failed shows on the failure pipe.
        [[maybe_unused]] auto sent = ::send(go.writeEnd.get(), "g", 1, MSG_NOSIGNAL);
      } catch (...) {
        // The error is kept rather than thrown, to let the child's report come first. The kill
        // closes the failure pipe, so reading it does not wait out the deadline.
        placementFailure = std::current_exception();
        process_->kill();
      }
    }
    if (auto reported = readChildFailure(failure.readEnd.get(), deadline))
      failBoot(VZError::Code::internalError, std::string("the sandbox failed ") +
                                                 ChildFailure::describe(reported->step) + ": " +
                                                 std::strerror(reported->error));
    if (placementFailure) std::rethrow_exception(placementFailure);
    if (!namespacesMade) failBoot(VZError::Code::internalError, "the sandbox ended while it was being made");
  } catch (const VZError&) {
    // A constructor that throws does not get its destructor run, so both handlers release what was
    // made so far before the error leaves.
    terminateQuietly();
    throw;
  } catch (const std::exception& error) {
    terminateQuietly();
    throw VZError(VZError::Code::internalError, "cannot boot the sandbox: " + describe(error));
  }
}

Sandbox::~Sandbox() {
  terminateQuietly();
}

void Sandbox::freeze() {
  try {
    // cgroups_ is set by a finished constructor and cleared by terminate(), so freeze() and thaw()
    // belong between the two.
    cgroups_->freeze(settings_.teardownLimit);
  } catch (const std::exception& error) {
    throw VZError(VZError::Code::internalError, "cannot pause the sandbox: " + describe(error));
  }
}

void Sandbox::thaw() {
  try {
    cgroups_->thaw(settings_.teardownLimit);
  } catch (const std::exception& error) {
    throw VZError(VZError::Code::internalError, "cannot resume the sandbox: " + describe(error));
  }
}

// Serves the destructor, which must not throw, and the constructor's handlers, where a second
// error would hide the one that stopped the boot.
void Sandbox::terminateQuietly() {
  try {
    terminate();
  } catch (const std::exception&) {
  }
}

void Sandbox::terminate() {
  bool complete = true;
  if (process_) {
    // The kill is sent before the thaw, so a paused guest does not go back to its work in between.
    process_->kill();
    // A frozen sandbox dies only once thawed.
    if (cgroups_) {
      try {
        cgroups_->thaw(settings_.teardownLimit);
      } catch (const std::exception&) {
      }
    }
    // The wait stands on the left of the "&&" so that it runs whatever the value of complete.
    complete = process_->waitForEnd(settings_.teardownLimit) && complete;
  }
  // If the wait ran out, the destructor called here kills again and waits up to one more minute.
  // The process goes before the cgroups and disks because a cgroup with members cannot be removed
  // and its mounts hold the loop devices.
  process_.reset();
  hostService_.reset();
  hostLinks_.reset();
  if (cgroups_) {
    // Destroying the set returns no result, so its paths are worked out again and tested for
    // existence afterwards.
    auto groups = CgroupSet::plannedPaths(settings_.cgroupParent, directory_.id());
    cgroups_.reset();
    std::error_code ignored;
    for (const auto& group : groups)
      if (std::filesystem::exists(group, ignored)) complete = false;
  }
  for (auto& loop : loops_) {
    // Both names are copied, since the originals die with the device. Comparing the backing file
    // as well keeps a number already reused for another image from counting as left over.
    const auto device = loop->path();
    const auto backing = loop->backingFile();
    loop.reset();
    if (loopBackingFile(device) == backing && !backing.empty()) complete = false;
  }
  loops_.clear();
  auto record = directory_.record();
  // When something was left over, the record is saved with its names still in it.
  if (complete) {
    record.cgroups.clear();
    record.loopDevices.clear();
    record.hostLinks.clear();
  }
  try {
    directory_.save(record);
  } catch (const std::exception&) {
  }
  // What a guest left in its vsock directory goes with its boot.
  std::error_code ignored;
  // With an error code given, a socket that was never made or cannot be removed does not stop the
  // teardown.
  std::filesystem::remove(directory_.vsockSocket(), ignored);
  // The error comes last, after each kind of resource has had its turn, so one that is stuck does
  // not keep the others from being released.
  if (!complete)
    throw VZError(VZError::Code::internalError, "the sandbox's resources were not all released in time");
}

}  // namespace sandbox
