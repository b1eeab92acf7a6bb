// Guest-wide settings: the agent's environment, kernel parameters, the
// clock, emulator registration, signals by process id and sync.
//
// A sandbox shares the host's kernel, so the agent refuses what would change
// the host: kernel parameters outside the guest's own namespaces, and a
// clock that differs from the host's (which is the guest's too).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// The variables the agent passes to the programs it runs itself.
class AgentEnvironment {
 public:
  // Starts from the agent's own environment.
  AgentEnvironment();
  void set(const std::string& key, const std::string& value);
  std::optional<std::string> get(const std::string& key) const;
  // "KEY=value" entries.
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
};

// Throws RPCError: invalidArgument for a malformed name, permissionDenied
// for a parameter that is not the guest's own, or the write's failure.
void setKernelParameter(const std::string& name, const std::string& value);
// True for the parameters that live in a network, IPC or UTS namespace.
bool isNamespacedKernelParameter(const std::string& name);

// Accepts a time within a second of the current one (the guest's clock is
// the host's and already right); throws RPCError(failedPrecondition) for
// any other, which could only be set by changing the host's clock.
void setClock(std::int64_t seconds, std::int32_t microseconds);

struct EmulatorRegistration {
  std::string binaryPath;
  std::string name;
  std::string type;
  std::string offset;
  std::string magic;
  std::string mask;
  std::string flags;
};
// Writes the registration line to binfmt_misc (mounted first when needed).
// Throws RPCError: invalidArgument for a field that would break the line,
// notFound for a missing interpreter, failedPrecondition where the kernel
// has no binfmt_misc table of the guest's own, or the kernel's refusal.
void registerEmulator(const EmulatorRegistration& registration);
// ":name:type:offset:magic:mask:interpreter:flags"
std::string binfmtRegisterLine(const EmulatorRegistration& registration);

}  // namespace agent
