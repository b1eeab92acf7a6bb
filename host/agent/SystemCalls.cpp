/*
 * Applies guest-wide settings by writing to the kernel's files under /proc/sys, and holds the
 * variables for programs the agent runs. Parameter names and emulator fields are checked as text
 * before the kernel is touched, because they are spliced into a path or a colon-separated line.
 * Refusals are thrown as RPCError, whose status code tells a malformed request from a missing
 * target or a kernel that says no. The environment is the only state kept here, behind a mutex;
 * setClock compares times and changes nothing.
 */
#include "SystemCalls.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelOS/UniqueDescriptor.h"

extern char** environ;

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

AgentEnvironment::AgentEnvironment() {
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c". An entry without '=' is
    // skipped, and a repeated name keeps its last value.
    if (equals != std::string::npos) variables_[text.substr(0, equals)] = text.substr(equals + 1);
  }
}

void AgentEnvironment::set(const std::string& key, const std::string& value) {
  // A '=' in the key would move the split when the entry is read back: "A=B" set to "c" would be
  // listed as "A=B=c" and read as A with "B=c". A NUL would end the entry early once it is passed
  // on as a C string.
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
    throw RPCError(StatusCode::invalidArgument, "not an environment variable name: '" + key + "'");
  std::lock_guard lock(mutex_);
  variables_[key] = value;
}

std::optional<std::string> AgentEnvironment::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = variables_.find(key);
  if (found == variables_.end()) return std::nullopt;
  // Copied while the lock is held, so a later set() cannot change what the caller got. A variable
  // set to nothing comes back as an empty string, not as nullopt.
  return found->second;
}

std::vector<std::string> AgentEnvironment::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> list;
  for (const auto& [key, value] : variables_) list.push_back(key + "=" + value);
  return list;
}

bool isNamespacedKernelParameter(const std::string& name) {
  static const char* const prefixes[] = {"net.", "kernel.shm", "kernel.msg", "fs.mqueue."};
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. "kernel.shm" has no closing dot so that it covers kernel.shmmax and kernel.shmall, while
  // kernel.sem below must match whole, so kernel.sem_next_id is refused.
  for (const char* prefix : prefixes)
    if (name.rfind(prefix, 0) == 0) return true;
  return name == "kernel.sem" || name == "kernel.hostname" || name == "kernel.domainname";
}

void setKernelParameter(const std::string& name, const std::string& value) {
  // The name is about to become a path, so slashes and empty components are ruled out here, before
  // the namespace check and the open.
  bool valid =
      !name.empty() && name.front() != '.' && name.back() != '.' && name.find("..") == std::string::npos;
  for (const char c : name)
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  if (!valid) throw RPCError(StatusCode::invalidArgument, "not a kernel parameter name: '" + name + "'");
  if (!isNamespacedKernelParameter(name))
    throw RPCError(StatusCode::permissionDenied,
                   "kernel parameter " + name + " is not the guest's own: setting it would change the host");
  std::string path = "/proc/sys/";
  // Each dot becomes a directory step: net.ipv4.ip_forward is written at
  // /proc/sys/net/ipv4/ip_forward.
  for (const char c : name) path += c == '.' ? '/' : c;
  VantrelOS::UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) throw RPCError(StatusCode::notFound, "no kernel parameter " + name);
  if (::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    throw RPCError(StatusCode::invalidArgument,
                   "setting " + name + " to '" + value + "': " + std::generic_category().message(errno));
}

void setClock(std::int64_t seconds, std::int32_t microseconds) {
  if (microseconds < 0 || microseconds > 999999)
    throw RPCError(StatusCode::invalidArgument, "microseconds out of range: " + std::to_string(microseconds));
  const auto asked = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The earlier time is taken from the later, so one comparison covers both directions. With the
  // clock at 100.4 s, a request for 101.2 s differs by 0.8 s and passes, while 102 s differs by
  // 1.6 s and is refused; exactly one second passes.
  const auto difference = asked > now ? asked - now : now - asked;
  if (difference > std::chrono::seconds(1))
    throw RPCError(StatusCode::failedPrecondition,
                   "the guest's clock is the host's clock; it is not set from inside the guest");
}

// Fields are told apart by position, so an empty one keeps its colon. Name "foo", type "E", magic
// "py" and path "/bin/foo" give ":foo:E::py::/bin/foo:".
std::string binfmtRegisterLine(const EmulatorRegistration& r) {
  return ":" + r.name + ":" + r.type + ":" + r.offset + ":" + r.magic + ":" + r.mask + ":" + r.binaryPath +
         ":" + r.flags;
}

void registerEmulator(const EmulatorRegistration& r) {
  // A colon inside a field would shift every field after it, so all seven are checked before the
  // line is built.
  for (const auto* field : {&r.name, &r.type, &r.offset, &r.magic, &r.mask, &r.binaryPath, &r.flags}) {
    if (field->find(':') != std::string::npos || field->find('\n') != std::string::npos ||
        field->find('\0') != std::string::npos)
      throw RPCError(StatusCode::invalidArgument,
                     "emulator registration field with ':' or a line break: '" + *field + "'");
  }
  // The kernel makes a file of this name in the binfmt_misc directory, where `register` and
  // `status` already exist.
  if (r.name.empty() || r.name == "." || r.name == ".." || r.name == "register" || r.name == "status" ||
      r.name.find('/') != std::string::npos)
    throw RPCError(StatusCode::invalidArgument, "not an emulator name: '" + r.name + "'");
  // M matches a file by its magic bytes, E by its extension.
  if (r.type != "M" && r.type != "E")
    throw RPCError(StatusCode::invalidArgument, "unknown match type '" + r.type + "'");
  if (r.binaryPath.empty() || r.binaryPath.front() != '/' || ::access(r.binaryPath.c_str(), X_OK) != 0)
    throw RPCError(StatusCode::notFound, "no emulator at '" + r.binaryPath + "'");
  const std::string directory = "/proc/sys/fs/binfmt_misc";
  // Inside a sandbox's user namespace the kernel gives the guest a table of
  // its own (Linux 6.7 and later); an older kernel refuses the mount, and
  // the host's table is never written.
  if (::access((directory + "/register").c_str(), W_OK) != 0 &&
      ::mount("binfmt_misc", directory.c_str(), "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
          0) {
    // Saved at once, since building the message may overwrite errno.
    const int error = errno;
    if (error == EPERM)
      throw RPCError(
          StatusCode::failedPrecondition,
          "emulators cannot be registered: this kernel has no binfmt_misc table of the guest's own "
          "(one per user namespace needs Linux 6.7 or later), and the host's is not the guest's");
    throw RPCError(StatusCode::unavailable,
                   "mounting binfmt_misc: " + std::generic_category().message(error));
  }
  VantrelOS::UniqueDescriptor file(::open((directory + "/register").c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid())
    throw RPCError(StatusCode::unavailable, "binfmt_misc: " + std::generic_category().message(errno));
  const std::string line = binfmtRegisterLine(r);
  // The kernel parses one write as one registration, so the line goes out whole and a short count
  // is treated as a failure.
  if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    const int error = errno;
    // EEXIST means the name is already registered; other errors are put down to the fields of the
    // request.
    throw RPCError(error == EEXIST ? StatusCode::alreadyExists : StatusCode::invalidArgument,
                   "registering emulator " + r.name + ": " + std::generic_category().message(error));
  }
}

}  // namespace agent
