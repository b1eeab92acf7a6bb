// The first moments of a sandbox's first process, between its creation in
// new namespaces and the start of the guest's init. The process is a copy of
// a multi-threaded parent, so it only makes system calls on data the parent
// prepared: no allocation, no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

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
    bool readOnly;
  };

  int goFd = -1;       // one byte from the parent once it has placed the process (a stream socket)
  int goPeerFd = -1;   // the parent's end of it, closed in the child at once
  int failureFd = -1;  // a ChildFailure is written here when a step fails
  int consoleFd = -1;  // standard output and error; -1: nowhere
  int nullFd = -1;     // standard input

  std::string root;  // the mount point, a path in the parent's filesystem
  std::string rootSource;
  std::string rootType;  // empty: bind-mount rootSource (a directory)
  bool rootReadOnly = true;
  std::string devPath, procPath, sysPath;  // under root
  std::vector<Node> nodes;
  std::vector<Link> links;
  std::vector<std::string> directories;  // made in order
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
    console,
    exec,
  };
  std::int32_t step = 0;
  std::int32_t error = 0;

  // "mounting the root filesystem", ...
  static const char* describe(std::int32_t step);
};

// Runs in the new process; never returns.
[[noreturn]] void runSandboxChild(const ChildPlan& plan);

}  // namespace sandbox
