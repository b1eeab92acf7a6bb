/*
 * Takes a new process from its first instruction to execve(). runContainerProcess() waits for the
 * agent's word and decodes config.json, then either prepareCreated() builds the container's
 * surroundings or prepareJoined() enters those of a running one. Limits, the program lookup and
 * the change of user follow in that order, because each step relies on privileges or paths that a
 * later one may take away. The helpers throw on failure, and the catch at the end of
 * runContainerProcess() turns this into an "E" message and status 127.
 */
#include "ContainerProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "GuestPath.h"
#include "JSONCoding/JSONCoding.h"
#include "MountOptions.h"
#include "Pause.h"
#include "SystemCalls.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOS/Linux/Capabilities.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace agent {

namespace fs = std::filesystem;
using VantrelOS::UniqueDescriptor;

namespace {

// The default argument reads errno where fail() is called; a caller with no failed system call
// behind it, such as executable(), passes its own code.
[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

void check(int result, const std::string& what) {
  if (result != 0) fail(what);
}

// A failed send is let go: when the agent has gone there is nobody left to tell, and a later
// receive() returns 0.
void send(const std::string& message) {
  [[maybe_unused]] const auto sent = ::send(controlDescriptor, message.data(), message.size(), MSG_NOSIGNAL);
}

// The agent's one-byte word; none when it went away.
char receive() {
  char word = 0;
  for (;;) {
    const auto count = ::recv(controlDescriptor, &word, 1, 0);
    if (count == 1) return word;
    if (count < 0 && errno == EINTR) continue;
    // A closed socket and a failed read both give 0, which is neither 'P' nor 'S', so the caller
    // exits without starting the program.
    return 0;
  }
}

// --- namespaces ---

int namespaceFlag(VantrelOCI::LinuxNamespaceType type) {
  switch (type) {
    case VantrelOCI::LinuxNamespaceType::pid:
      return CLONE_NEWPID;
    case VantrelOCI::LinuxNamespaceType::network:
      return CLONE_NEWNET;
    case VantrelOCI::LinuxNamespaceType::uts:
      return CLONE_NEWUTS;
    case VantrelOCI::LinuxNamespaceType::mount:
      return CLONE_NEWNS;
    case VantrelOCI::LinuxNamespaceType::ipc:
      return CLONE_NEWIPC;
    case VantrelOCI::LinuxNamespaceType::user:
      return CLONE_NEWUSER;
    case VantrelOCI::LinuxNamespaceType::cgroup:
      return CLONE_NEWCGROUP;
  }
  return 0;
}

// Gives the entry's name under /proc/<pid>/ns. Flags outside this list, CLONE_NEWPID among them,
// give null, so the result may be joined to a string only for the five listed here, as
// prepareJoined() does.
const char* namespaceFile(int flag) {
  switch (flag) {
    case CLONE_NEWCGROUP:
      return "cgroup";
    case CLONE_NEWIPC:
      return "ipc";
    case CLONE_NEWUTS:
      return "uts";
    case CLONE_NEWNET:
      return "net";
    case CLONE_NEWNS:
      return "mnt";
    default:
      return nullptr;
  }
}

void enterNamespace(const std::string& path, int flag) {
  UniqueDescriptor ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) fail("opening namespace " + path);
  // Passing the flag makes setns() refuse a descriptor of another kind of namespace.
  check(::setns(ns.get(), flag), "entering namespace " + path);
}

// A namespace is identified by the device and inode of its /proc entry. A failed stat() counts as
// different, so that enterNamespace() is tried and reports the error.
bool sameNamespace(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_ino == second.st_ino &&
         first.st_dev == second.st_dev;
}

// --- the root filesystem ---

// The mount point of a destination inside the root, made when missing (a
// file when the source is not a directory), resolved within the root.
UniqueDescriptor mountPoint(const std::string& root, const std::string& destination, bool directory) {
  const GuestPath path(root + "/" + destination);
  try {
    // O_PATH only names the place, so an existing device or pipe is not really opened, and the
    // descriptor still serves as a mount target.
    return path.open(O_PATH);
  } catch (const std::system_error& error) {
    if (error.code().value() != ENOENT) throw;
  }
  if (directory) {
    path.createDirectories(0755);
  } else {
    path.parent().createDirectories(0755);
    // Without O_TRUNC or O_EXCL: the file is only there to be mounted on, and its descriptor
    // closes at once. The caller gets the O_PATH one opened below.
    path.open(O_WRONLY | O_CREAT, 0644);
  }
  return path.open(O_PATH);
}

// The type alone does not settle it: a mount of type "none" with the option "rbind" is a bind too.
bool isBind(const VantrelOCI::Mount& mount) {
  if (mount.type == "bind") return true;
  for (const auto& option : mount.options)
    if (option == "bind" || option == "rbind") return true;
  return false;
}

// The device files and links of a fresh /dev, taken from the guest's own.
void populateDevices(const std::string& root) {
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string source = std::string("/dev/") + name;
    // A device the guest lacks is left out rather than failing the whole container.
    if (::access(source.c_str(), F_OK) != 0) continue;
    const auto target = mountPoint(root, std::string("/dev/") + name, false);
    // Binds the guest's node over an empty file, so that no device node has to be made here.
    mountFilesystem("bind", source, target.get(), source, {"bind"});
  }
  const std::pair<const char*, const char*> links[] = {
      {"/proc/self/fd", "fd"},       {"/proc/self/fd/0", "stdin"}, {"/proc/self/fd/1", "stdout"},
      {"/proc/self/fd/2", "stderr"}, {"pts/ptmx", "ptmx"},
  };
  const GuestPath dev(root + "/dev");
  const auto directory = dev.open(O_PATH | O_DIRECTORY);
  // Results are ignored, so a name that already exists stays as it is. The links into
  // /proc/self/fd resolve for whichever process follows them, and "pts/ptmx" is relative to this
  // /dev.
  for (const auto& [target, name] : links) ::symlinkat(target, directory.get(), name);
  ::mkdirat(directory.get(), "pts", 0755);
  ::mkdirat(directory.get(), "shm", 01777);
}

void mountAll(const std::string& root, const std::vector<VantrelOCI::Mount>& mounts) {
  // Mounts are made in the order of the spec, since a later one may lie inside an earlier one:
  // /dev has to be there before /dev/pts is mounted on it.
  for (const auto& mount : mounts) {
    if (mount.destination.empty() || mount.destination.front() != '/')
      throw std::invalid_argument("mount destination is not absolute: '" + mount.destination + "'");
    const bool bind = isBind(mount);
    struct stat source {};
    // A directory can only be mounted on a directory and a file only on a file, so a bind follows
    // its source. Other filesystems always get a directory.
    const bool directory = !bind || (::stat(mount.source.c_str(), &source) == 0 && S_ISDIR(source.st_mode));
    const auto target = mountPoint(root, mount.destination, directory);
    // A sandbox's guest shares the host's kernel, whose devtmpfs is the
    // host's own devices and not the guest's to mount: a tmpfs holding the
    // guest's devices stands in for it.
    const bool devices = !bind && mount.type == "devtmpfs";
    const std::string type = bind ? "bind" : devices ? "tmpfs" : mount.type;
    mountFilesystem(type, devices ? "tmpfs" : mount.source, target.get(), mount.destination, mount.options);
    // Only a fresh tmpfs on /dev is filled; a bound /dev brings the entries of its source. It is
    // done at once, before later mounts cover parts of /dev.
    if (!bind && (devices || mount.type == "tmpfs") &&
        fs::path(mount.destination).lexically_normal() == "/dev")
      populateDevices(root);
  }
}

void pivotInto(const std::string& root) {
  // Both "." arguments below mean this directory, so it must be the working directory first.
  check(::chdir(root.c_str()), "entering the root " + root);
  // Using the same directory for both the new and the old root stacks one on the other, so the
  // image needs no spare directory for the old root.
  check(static_cast<int>(::syscall(SYS_pivot_root, ".", ".")), "changing the root");
  // The old root now sits on top of the new one; let it go.
  check(::umount2(".", MNT_DETACH), "detaching the old root");
  // Puts the working directory at the new root explicitly before relative paths are used again.
  check(::chdir("/"), "entering /");
}

// Runs after pivotInto(), so the paths, and the /dev/null bound here, are the container's own. A
// path that does not exist is skipped; a directory is covered by a read-only tmpfs, and anything
// else by /dev/null.
void maskPaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode))
      check(::mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "size=0"), "masking " + path);
    else
      check(::mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr), "masking " + path);
  }
}

void makeReadOnly(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    // A remount can only change an existing mount, and the path may be a plain directory, so it is
    // first bound onto itself. MS_BIND with MS_REMOUNT then changes the flags of that mount alone
    // and not those of the filesystem below it.
    check(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "binding " + path);
    check(::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                  nullptr),
          "making " + path + " read-only");
  }
}

void setUpRoot(const VantrelOCI::Spec& spec, const std::string& bundle) {
  if (!spec.root) throw std::invalid_argument("the runtime spec has no root");
  std::string root = spec.root->path;
  // A relative root is taken from the bundle: "rootfs" in /run/b becomes /run/b/rootfs.
  if (root.empty() || root.front() != '/') root = bundle + "/" + root;
  // Must come before any other mount, so that nothing mounted here spreads to the namespace this
  // one was copied from; pivot_root also refuses shared mounts.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "making the mounts private");
  // pivot_root wants the new root to be a mount point of its own.
  check(::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "binding the root " + root);
  // Sources are paths of the guest, so all mounts are made before the pivot, while those paths can
  // still be reached.
  mountAll(root, spec.mounts);
  pivotInto(root);
  if (spec.linux) {
    maskPaths(spec.linux->maskedPaths);
    makeReadOnly(spec.linux->readonlyPaths);
  }
  // Comes last, since mountPoint() may have to create files and directories in the root.
  if (spec.root->readonly)
    check(::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
          "making the root read-only");
}

// --- the process ---

int rlimitResource(const std::string& name) {
  static const std::map<std::string, int> resources = {
      {"RLIMIT_AS", RLIMIT_AS},
      {"RLIMIT_CORE", RLIMIT_CORE},
      {"RLIMIT_CPU", RLIMIT_CPU},
      {"RLIMIT_DATA", RLIMIT_DATA},
      {"RLIMIT_FSIZE", RLIMIT_FSIZE},
      {"RLIMIT_LOCKS", RLIMIT_LOCKS},
      {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK},
      {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE},
      {"RLIMIT_NICE", RLIMIT_NICE},
      {"RLIMIT_NOFILE", RLIMIT_NOFILE},
      {"RLIMIT_NPROC", RLIMIT_NPROC},
      {"RLIMIT_RSS", RLIMIT_RSS},
      {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},
      {"RLIMIT_RTTIME", RLIMIT_RTTIME},
      {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
      {"RLIMIT_STACK", RLIMIT_STACK},
  };
  const auto found = resources.find(name);
  // An unknown name stops the start, rather than letting the program run without a limit it was
  // meant to have.
  if (found == resources.end()) throw std::invalid_argument("unknown resource limit " + name);
  return found->second;
}

// Sets one bit per capability number: numbers 0 and 5 give 1 + 32 = 0x21. A missing list gives 0,
// which means no capabilities, not the current ones.
std::uint64_t capabilityBits(const std::optional<std::vector<std::string>>& names) {
  std::uint64_t bits = 0;
  if (names)
    for (const auto& name : *names) bits |= std::uint64_t{1} << VantrelOS::CapabilityName(name).capValue();
  return bits;
}

int lastCapability() {
  std::ifstream file("/proc/sys/kernel/cap_last_cap");
  // Stays in use when the file cannot be opened. The running kernel's own value is preferred
  // because prctl() fails for a capability the kernel does not know, and check() would make that
  // fatal.
  int last = CAP_LAST_CAP;
  file >> last;
  return last;
}

// Needs CAP_SETPCAP, which a process that is no longer root has lost: done
// before the user changes.
void limitBoundingSet(const VantrelOCI::LinuxCapabilities& capabilities) {
  // With no bounding list the mask is 0, and every capability up to the last is dropped.
  const auto bounding = capabilityBits(capabilities.bounding);
  for (int cap = 0; cap <= lastCapability(); ++cap)
    if (!(bounding & (std::uint64_t{1} << cap)))
      check(::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), "dropping capability " + std::to_string(cap));
}

void setCapabilities(const VantrelOCI::LinuxCapabilities& capabilities) {
  const auto effective = capabilityBits(capabilities.effective);
  const auto permitted = capabilityBits(capabilities.permitted);
  const auto inheritable = capabilityBits(capabilities.inheritable);
  // Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // Version 3 splits each 64-bit set into two 32-bit words: capability 38 lands in data[1] as bit
  // 38 - 32 = 6.
  for (int word = 0; word < 2; ++word) {
    data[word].effective = static_cast<std::uint32_t>(effective >> (32 * word));
    data[word].permitted = static_cast<std::uint32_t>(permitted >> (32 * word));
    data[word].inheritable = static_cast<std::uint32_t>(inheritable >> (32 * word));
  }
  check(static_cast<int>(::syscall(SYS_capset, &header, data)), "setting capabilities");
  // Ambient capabilities come after capset(), because the kernel raises only those that are
  // already both permitted and inheritable. Clearing first leaves exactly the listed ones.
  check(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), "clearing ambient capabilities");
  const auto ambient = capabilityBits(capabilities.ambient);
  for (int cap = 0; cap <= lastCapability(); ++cap)
    if (ambient & (std::uint64_t{1} << cap))
      check(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0),
            "raising capability " + std::to_string(cap));
}

// The order matters throughout. The groups change before the user id, since leaving root takes
// away the right to change them.
void setUser(const VantrelOCI::Process& process) {
  const bool keepCapabilities = process.capabilities.has_value();
  if (keepCapabilities) {
    limitBoundingSet(*process.capabilities);
    // Without this, going from root to another user empties the permitted set, and
    // setCapabilities() would have nothing to draw on. The effective set is emptied even so, and
    // the capset() there fills it again.
    check(::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), "keeping capabilities");
  }
  std::vector<gid_t> groups(process.user.additionalGids.begin(), process.user.additionalGids.end());
  // An empty list is passed on too: it clears the groups inherited from the agent.
  check(::setgroups(groups.size(), groups.data()), "setting the supplementary groups");
  check(::setresgid(process.user.gid, process.user.gid, process.user.gid), "setting the group id");
  check(::setresuid(process.user.uid, process.user.uid, process.user.uid), "setting the user id");
  if (keepCapabilities) setCapabilities(*process.capabilities);
}

// Called before setUser(), because raising a hard limit or lowering the OOM score needs
// privileges.
void setLimits(const VantrelOCI::Process& process) {
  for (const auto& limit : process.rlimits) {
    const rlimit value{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
    check(::setrlimit(rlimitResource(limit.type), &value), "setting " + limit.type);
  }
  // When the spec gives no score, the one written by giveUpMemoryFirst() stays.
  if (process.oomScoreAdj) {
    std::ofstream score("/proc/self/oom_score_adj");
    score << *process.oomScoreAdj;
  }
  if (process.user.umask) ::umask(static_cast<mode_t>(*process.user.umask));
}

// The "=" belongs to the match, so PATH does not find PATHEXT. "PATH=/bin" gives "/bin", and a
// missing variable gives an empty string; the first match wins.
std::string variable(const std::vector<std::string>& environment, const std::string& name) {
  for (const auto& entry : environment)
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  return {};
}

// The program to run: a name without "/" is looked up in the process's PATH.
std::string executable(const VantrelOCI::Process& process) {
  if (process.args.empty()) throw std::invalid_argument("the process has no arguments");
  const auto& program = process.args.front();
  if (program.find('/') != std::string::npos) return program;
  // By now the root and the working directory are the container's, so the search sees its files
  // and not the guest's.
  std::string path = variable(process.env, "PATH");
  if (path.empty()) path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream directories(path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    // An empty entry means the working directory, as the middle one in "/bin::/usr/bin".
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat status {};
    // Directories pass the X_OK test as well, so the type is checked to skip one that bears the
    // program's name.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  fail("exec: " + program + " not found in PATH", ENOENT);
}

// Ignored signals and the blocked mask survive execve(), so the container's program would
// otherwise start with those of the agent. SIGKILL and SIGSTOP refuse the change, which does no
// harm.
void resetSignals() {
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The pointers lead into `strings`, which must stay alive and unchanged until execve(). The
// closing null is how execve() finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& text : strings) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void prepareCreated(const VantrelOCI::Spec& spec, const std::string& bundle) {
  int created = 0;
  if (spec.linux) {
    for (const auto& ns : spec.linux->namespaces) {
      const int flag = namespaceFlag(ns.type);
      if (flag == CLONE_NEWUSER) throw std::invalid_argument("user namespaces are not supported");
      // A namespace without a path is a new one and is noted in `created`; one with a path is
      // entered. A pid namespace is passed over, since setns() on it affects only later children.
      if (ns.path.empty()) {
        created |= flag;
      } else if (flag != CLONE_NEWPID && flag != CLONE_NEWNS) {
        enterNamespace(ns.path, flag);
      }
    }
    // The mount namespace is entered last, because it changes what the paths of the other
    // namespaces resolve to.
    for (const auto& ns : spec.linux->namespaces)
      if (namespaceFlag(ns.type) == CLONE_NEWNS && !ns.path.empty()) enterNamespace(ns.path, CLONE_NEWNS);
  }
  // Made here rather than by the agent, so that its top is the container's group.
  if (created & CLONE_NEWCGROUP) check(::unshare(CLONE_NEWCGROUP), "making the cgroup namespace");
  // The names are set only in a namespace of the container's own; in a shared or joined one they
  // would change for everyone in it.
  if (created & CLONE_NEWUTS) {
    if (!spec.hostname.empty())
      check(::sethostname(spec.hostname.data(), spec.hostname.size()), "setting the host name");
    if (!spec.domainname.empty())
      check(::setdomainname(spec.domainname.data(), spec.domainname.size()), "setting the domain name");
  }
  // A joined or shared mount namespace keeps the root and mounts it already has.
  if (created & CLONE_NEWNS) setUpRoot(spec, bundle);
  if (spec.linux && spec.linux->sysctl)
    for (const auto& [name, value] : *spec.linux->sysctl) setKernelParameter(name, value);
}

void prepareJoined(pid_t containerPid) {
  const std::string base = "/proc/" + std::to_string(containerPid) + "/ns/";
  // The mount namespace last: after it, /proc is the container's.
  for (const int flag : {CLONE_NEWCGROUP, CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWNS}) {
    const std::string theirs = base + namespaceFile(flag);
    if (!sameNamespace(theirs, std::string("/proc/self/ns/") + namespaceFile(flag)))
      enterNamespace(theirs, flag);
  }
}

// The agent is never the victim when the guest's memory runs out; the
// processes it starts are. The host protects the agent (-1000), and they
// get the ordinary score back; where the host could not, they get the
// highest, so that every one of them goes before the agent.
void giveUpMemoryFirst() {
  // An unreadable score leaves 0 here, which leads to 1000 being written, just as when the agent
  // is not protected.
  int inherited = 0;
  if (std::ifstream current("/proc/self/oom_score_adj"); current) current >> inherited;
  if (std::ofstream score("/proc/self/oom_score_adj"); score) score << (inherited == -1000 ? "0" : "1000");
}

}  // namespace

int runContainerProcess(int argc, char** argv) {
  // This program as the guest has it, before any root changes.
  struct stat self {};
  ::stat("/proc/self/exe", &self);
  resetSignals();
  giveUpMemoryFirst();
  try {
    if (argc < 4) throw std::invalid_argument("usage: --container-process <bundle> create|join <pid>");
    const std::string bundle = argv[2];
    const std::string mode = argv[3];
    if (receive() != 'P') return 1;  // the agent gave up on this process
    // Read before the root changes, while the bundle's path still leads to the file.
    const auto spec = JSONCoding::decode<VantrelOCI::Spec>([&] {
      std::ifstream file(bundle + "/config.json");
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    }());
    if (!spec.process) throw std::invalid_argument("the runtime spec has no process");
    const auto& process = *spec.process;
    if (mode == "join") {
      if (argc < 5) throw std::invalid_argument("join needs the container's pid");
      prepareJoined(static_cast<pid_t>(std::stol(argv[4])));
      check(::chdir(process.cwd.c_str()), "entering the working directory " + process.cwd);
    } else {
      prepareCreated(spec, bundle);
      if (!process.cwd.empty()) {
        // The error is dropped because chdir() reports a directory that is still missing, for
        // instance under a read-only root.
        std::error_code ignored;
        fs::create_directories(process.cwd, ignored);
        check(::chdir(process.cwd.c_str()), "entering the working directory " + process.cwd);
      }
    }
    ::setsid();
    // Only a session leader without a terminal can take one, so this has to follow setsid().
    // Descriptor 0 must be the terminal.
    if (process.terminal) check(::ioctl(0, TIOCSCTTY, 0), "taking the terminal");
    setLimits(process);
    // A copy, since `process` is const and pointers() needs strings it can hand out as char*.
    auto environment = process.env;
    const auto program = executable(process);
    setUser(process);
    if (process.noNewPrivileges) check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "setting no new privileges");
    // Everything before the start that can throw has been done by now, so the agent hears of such
    // failures before it says 'S'.
    send("R");
    if (receive() != 'S') return 1;
    auto arguments = process.args;
    // The agent's own modes run in place rather than loading the program
    // again: a container's root may hold the program file without the
    // libraries it loads (a pause process's root has only the guest's /sbin).
    struct stat target {};
    // `self` was taken before the root changed, so comparing device and inode recognises the
    // agent's program under whatever path the container's root has it.
    if (arguments.size() == 2 && arguments[1] == pauseMode && ::stat(program.c_str(), &target) == 0 &&
        sameFile(target, self)) {
      ::close(controlDescriptor);
      return runPause();
    }
    ::fcntl(controlDescriptor, F_SETFD, FD_CLOEXEC);
    ::execve(program.c_str(), pointers(arguments).data(), pointers(environment).data());
    // Reached only when execve() failed; close-on-exec has not taken effect then, so the socket
    // can still carry the reason.
    send("Eexec " + program + ": " + std::strerror(errno));
    return 127;
  } catch (const std::exception& error) {
    send(std::string("E") + error.what());
    return 127;
  }
}

}  // namespace agent
