#include "sandbox/SandboxChild.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace sandbox {

void ChildPlan::prepare() {
  argv.clear();
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  envp.clear();
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
}

const char* ChildFailure::describe(std::int32_t step) {
  switch (step) {
    case cgroupNamespace:
      return "entering a cgroup namespace";
    case privateMounts:
      return "making the mounts private";
    case mountRoot:
      return "mounting the root filesystem";
    case mountDev:
      return "mounting /dev (the root filesystem needs a /dev directory)";
    case deviceNodes:
      return "making the device nodes";
    case deviceLinks:
      return "making the links in /dev";
    case directories:
      return "making the directories of the shares";
    case bindMounts:
      return "mounting the shares";
    case idmappedShares:
      return "mounting a share with its owner's ids";
    case mountProc:
      return "mounting /proc";
    case mountSys:
      return "mounting /sys";
    case pivotRoot:
      return "changing to the root filesystem";
    case userNamespace:
      return "entering the sandbox's user namespace";
    case guestNamespaces:
      return "making the guest's namespaces";
    case console:
      return "connecting the console";
    case exec:
      return "starting the init program";
    default:
      return "preparing the sandbox";
  }
}

namespace {

[[noreturn]] void failAt(const ChildPlan& plan, ChildFailure::Step step) {
  const ChildFailure failure{step, errno};
  [[maybe_unused]] auto written = ::write(plan.failureFd, &failure, sizeof failure);
  ::_exit(127);
}

bool isDirectory(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

void check(bool succeeded, const ChildPlan& plan, ChildFailure::Step step) {
  if (!succeeded) failAt(plan, step);
}

// The kernel maps the ids of a mount only before it is attached anywhere,
// so the tree is cloned, mapped and then attached.
void bindIdmapped(const ChildPlan& plan, const ChildPlan::Bind& bind) {
  const int tree =
      int(::open_tree(AT_FDCWD, bind.source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
  check(tree >= 0, plan, ChildFailure::idmappedShares);
  mount_attr attributes{};
  attributes.attr_set = bind.attributes | MOUNT_ATTR_IDMAP;
  attributes.userns_fd = std::uint64_t(bind.idmapFd);
  check(::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) == 0, plan,
        ChildFailure::idmappedShares);
  check(::move_mount(tree, "", AT_FDCWD, bind.target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0, plan,
        ChildFailure::idmappedShares);
  ::close(tree);
}

}  // namespace

void runSandboxChild(const ChildPlan& plan) {
  // Dies with the parent's thread that made it. While the parent places it
  // in its groups and connects its interfaces, it builds its filesystem.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent killed before the line above sends no signal; without its end
  // of the channel here, its death still ends the wait for the go byte.
  ::close(plan.goPeerFd);
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, plan, ChildFailure::privateMounts);

  const char* root = plan.root.c_str();
  if (plan.rootMountFd >= 0) {
    check(::move_mount(plan.rootMountFd, "", AT_FDCWD, root, MOVE_MOUNT_F_EMPTY_PATH) == 0, plan,
          ChildFailure::mountRoot);
  } else {
    check(::mount(plan.rootSource.c_str(), root, nullptr, MS_BIND | MS_REC, nullptr) == 0, plan,
          ChildFailure::mountRoot);
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (plan.rootReadOnly ? MOUNT_ATTR_RDONLY : 0);
    check(::mount_setattr(AT_FDCWD, root, AT_RECURSIVE, &attributes, sizeof attributes) == 0, plan,
          ChildFailure::mountRoot);
  }

  check(::mount("tmpfs", plan.devPath.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, plan.devOptions.c_str()) == 0,
        plan, ChildFailure::mountDev);
  for (const auto& node : plan.nodes)
    check(::mknod(node.path.c_str(), node.mode, node.device) == 0 &&
              ::lchown(node.path.c_str(), plan.guestRootUid, plan.guestRootGid) == 0,
          plan, ChildFailure::deviceNodes);
  for (const auto& link : plan.links)
    check(::symlink(link.target.c_str(), link.path.c_str()) == 0 &&
              ::lchown(link.path.c_str(), plan.guestRootUid, plan.guestRootGid) == 0,
          plan, ChildFailure::deviceLinks);
  for (const auto& directory : plan.directories)
    check((::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) &&
              ::lchown(directory.c_str(), plan.guestRootUid, plan.guestRootGid) == 0,
          plan, ChildFailure::directories);
  for (const auto& bind : plan.binds) {
    if (bind.idmapFd >= 0) {
      bindIdmapped(plan, bind);
      continue;
    }
    check(::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, plan,
          ChildFailure::bindMounts);
    mount_attr attributes{};
    attributes.attr_set = bind.attributes;
    check(::mount_setattr(AT_FDCWD, bind.target.c_str(), AT_RECURSIVE, &attributes, sizeof attributes) == 0,
          plan, ChildFailure::bindMounts);
  }
  // The guest's own kernel would show its processes and devices; these show
  // the sandbox's. The guest's network namespace gets a /sys of its own
  // below, over this one; the guest may mount sysfs inside its user
  // namespace only with a sysfs in view whose flags the kernel has not
  // locked read-only, so this one is not. Its files are the host's root's,
  // which the guest's root is not.
  const bool hasSys = isDirectory(plan.sysPath.c_str());
  if (isDirectory(plan.procPath.c_str()))
    check(::mount("proc", plan.procPath.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
          plan, ChildFailure::mountProc);
  if (hasSys)
    check(::mount("sysfs", plan.sysPath.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
          plan, ChildFailure::mountSys);

  check(::chdir(root) == 0, plan, ChildFailure::pivotRoot);
  check(::syscall(SYS_pivot_root, ".", ".") == 0, plan, ChildFailure::pivotRoot);
  check(::umount2(".", MNT_DETACH) == 0, plan, ChildFailure::pivotRoot);
  check(::chdir("/") == 0, plan, ChildFailure::pivotRoot);

  // From here on the process is the guest's root, privileged in the
  // sandbox's namespaces only.
  // Raw system calls: the C library's would signal the parent's threads,
  // which this copy of it does not have.
  check(::setns(plan.userNamespaceFd, CLONE_NEWUSER) == 0 && ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
            ::syscall(SYS_setresgid, 0, 0, 0) == 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0,
        plan, ChildFailure::userNamespace);
  check(::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) == 0, plan,
        ChildFailure::guestNamespaces);
  if (hasSys)
    check(::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, plan,
          ChildFailure::mountSys);

  // "r" says the namespaces are there; the byte back from the parent (end
  // of file when the parent is gone) says the process is in its groups and
  // has its interfaces: the cgroup namespace starts there.
  check(::write(plan.goFd, "r", 1) == 1, plan, ChildFailure::guestNamespaces);
  char go = 0;
  if (::read(plan.goFd, &go, 1) != 1) ::_exit(1);
  check(::unshare(CLONE_NEWCGROUP) == 0, plan, ChildFailure::cgroupNamespace);

  check(::dup2(plan.nullFd, 0) == 0, plan, ChildFailure::console);
  const int output = plan.consoleFd >= 0 ? plan.consoleFd : plan.nullFd;
  check(::dup2(output, 1) == 1 && ::dup2(output, 2) == 2, plan, ChildFailure::console);
  if (plan.hostServiceFd >= 0)
    check(::dup2(plan.hostServiceFd, hostServiceDescriptor) == hostServiceDescriptor &&
              ::fcntl(hostServiceDescriptor, F_SETFD, 0) == 0,
          plan, ChildFailure::console);

  // The guest starts like a fresh system: default signal handling, nothing
  // blocked, only its standard descriptors (and the host service's).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::close_range(plan.hostServiceFd >= 0 ? hostServiceDescriptor + 1 : 3, ~0U, CLOSE_RANGE_CLOEXEC);

  ::execve(plan.init.c_str(), plan.argv.data(), plan.envp.data());
  failAt(plan, ChildFailure::exec);
}

}  // namespace sandbox
