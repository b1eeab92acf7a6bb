/*
 * Makes user namespaces with given id maps and returns them as descriptors. A namespace needs a
 * process in it before its maps can be written from outside, so a short-lived child is cloned into
 * a new one, its maps are written through /proc, and its namespace file is opened. The child is
 * then killed and reaped, and the descriptor alone keeps the namespace alive.
 */
#include "sandbox/UserNamespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "sandbox/VZError.h"

namespace sandbox {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeMap(pid_t pid, const char* file, const std::string& line) {
  const auto path = "/proc/" + std::to_string(pid) + "/" + file;
  VantrelOS::UniqueDescriptor map(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // The kernel takes a map in a single write and only once, so a short write counts as failure and
  // is not continued.
  if (!map.valid() || ::write(map.get(), line.data(), line.size()) != ssize_t(line.size()))
    fail(errno, "cannot write " + path);
}

// A process that only holds the namespace until its maps are written and
// its descriptor opened; it is killed then.
class Holder {
 public:
  Holder() {
    // Fields left at zero matter: with no stack and no shared memory, the child goes on from the
    // system call on its own copy of the stack, as after fork().
    struct {
      std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls;
    } arguments{};
    int pidfd = -1;
    arguments.flags = CLONE_NEWUSER | CLONE_PIDFD;
    arguments.pidfd = std::uint64_t(reinterpret_cast<std::uintptr_t>(&pidfd));
    arguments.exitSignal = SIGCHLD;
    // Read before the clone, so that the child can compare its parent with it.
    const pid_t maker = ::getpid();
    const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (pid < 0) fail(errno, "cannot make the sandbox's user namespace");
    if (pid == 0) {
      // The copy of the maker's descriptors would keep its disks and sockets
      // open for ever if the maker were killed before it ends this process,
      // so the holder drops them and dies with the maker.
      ::syscall(SYS_close_range, 0U, ~0U, 0U);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the maker died before prctl() took effect, no death signal will come; the changed
      // parent pid shows it.
      if (::getppid() != maker) ::_exit(0);
      for (;;) ::pause();
    }
    pid_ = pid_t(pid);
    pidfd_.reset(pidfd);
  }
  ~Holder() {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    // Reaping leaves no zombie behind, and a wait interrupted by a signal is repeated.
    while (::waitid(P_PIDFD, id_t(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  VantrelOS::UniqueDescriptor pidfd_;
};

// "<first id inside> <first id outside> <count>".
std::string mapLine(std::uint64_t inside, std::uint64_t outside, std::uint64_t count) {
  // For example, 0, 100000 and 65536 give "0 100000 65536".
  return std::to_string(inside) + " " + std::to_string(outside) + " " + std::to_string(count) + "\n";
}

// The holder is destroyed on return and also when a step throws, so the child never outlives the
// call.
VantrelOS::UniqueDescriptor namespaceWithMaps(const std::string& uidMap, const std::string& gidMap) {
  Holder holder;
  writeMap(holder.pid(), "uid_map", uidMap);
  writeMap(holder.pid(), "gid_map", gidMap);
  const auto path = "/proc/" + std::to_string(holder.pid()) + "/ns/user";
  VantrelOS::UniqueDescriptor userNamespace(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!userNamespace.valid()) fail(errno, "cannot open " + path);
  return userNamespace;
}

}  // namespace

VantrelOS::UniqueDescriptor makeUserNamespace(const GuestIds& ids) {
  return namespaceWithMaps(mapLine(0, ids.uidBase, ids.count), mapLine(0, ids.gidBase, ids.count));
}

VantrelOS::UniqueDescriptor makeOwnerMapping(const GuestIds& ids, uid_t uid, gid_t gid) {
  // With a count of 65536 the highest usable id is 65535, and 65536 is refused.
  if (uid >= ids.count || gid >= ids.count)
    throw VZError(VZError::Code::invalidVirtualMachineConfiguration,
                  "the share owner " + std::to_string(uid) + ":" + std::to_string(gid) +
                      " has no ids in the guest, which has ids 0 to " + std::to_string(ids.count - 1));
  // The sum is made in 64 bits so that it cannot wrap. A base of 100000 and a uid of 1000 give
  // "1000 101000 1".
  return namespaceWithMaps(mapLine(uid, std::uint64_t(ids.uidBase) + uid, 1),
                           mapLine(gid, std::uint64_t(ids.gidBase) + gid, 1));
}

}  // namespace sandbox
