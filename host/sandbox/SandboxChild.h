// The first moments of a sandbox's first process, between its creation in
// new mount and PID namespaces and the start of the guest's init. The process
// is a copy of a multi-threaded parent, so it only makes system calls on data
// the parent prepared: no allocation, no locks.
//
// It builds the guest's filesystem with the host's privileges first, then
// joins the sandbox's user namespace and makes the guest's own mount,
// network, UTS, IPC and (once placed in its groups) cgroup namespaces. The
// new mount namespace copies the tree built before, so the kernel locks its
// mounts and their read-only, nosuid and nodev flags: the guest's root can
// neither uncover nor remount them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// The descriptor the init finds the host service at (see vsock/HostService.h).
inline constexpr int hostServiceDescriptor = 3;

struct ChildPlan {
  struct Node {
    std::string path;
    mode_t mode;  // type and permissions
    dev_t device;
  };
  struct Link {
    std::string target;
    std::string path;
  };
  struct Bind {
    std::string source;
    std::string target;
    std::uint64_t attributes;  // MOUNT_ATTR_* set on the whole bound tree
    int idmapFd = -1;          // a user namespace the tree is id-mapped through; -1: none
  };

  int goFd = -1;       // the child says "r" when its namespaces are made; the parent answers "g" once it has
                       // placed it (a stream socket)
  int goPeerFd = -1;   // the parent's end of it, closed in the child at once
  int failureFd = -1;  // a ChildFailure is written here when a step fails
  int consoleFd = -1;  // standard output and error; -1: nowhere
  int nullFd = -1;     // standard input
  int userNamespaceFd = -1;
  int hostServiceFd = -1;  // the guest's end of the host service; hostServiceDescriptor in the init
  uid_t guestRootUid = 0;  // the host ids of the guest's root
  gid_t guestRootGid = 0;

  std::string root;        // the mount point, a path in the parent's filesystem
  std::string rootSource;  // a directory bound as the root when there is no rootMountFd
  int rootMountFd = -1;    // a detached mount of the root disk, made by the host side
  bool rootReadOnly = true;
  std::string devPath, procPath, sysPath;  // under root
  std::string devOptions;                  // of the tmpfs on /dev
  std::vector<Node> nodes;
  std::vector<Link> links;
  std::vector<std::string>
      directories;  // made in order; nodes, links and directories belong to the guest's root
  std::vector<Bind> binds;

  std::string init;
  std::vector<std::string> arguments;  // argv, the program first
  std::vector<std::string> environment;
  // Pointer arrays over the two lists, ending in null; made by prepare().
  std::vector<char*> argv;
  std::vector<char*> envp;

  void prepare();
};

struct ChildFailure {
  enum Step : std::int32_t {
    privateMounts = 1,
    mountRoot,
    mountDev,
    deviceNodes,
    deviceLinks,
    directories,
    bindMounts,
    mountProc,
    mountSys,
    cgroupNamespace,
    pivotRoot,
    userNamespace,
    guestNamespaces,
    console,
    exec,
    idmappedShares,
  };
  std::int32_t step = 0;
  std::int32_t error = 0;

  // "mounting the root filesystem", ...
  static const char* describe(std::int32_t step);
};

// Runs in the new process; never returns.
[[noreturn]] void runSandboxChild(const ChildPlan& plan);

}  // namespace sandbox
