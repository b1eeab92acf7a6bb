// Why a container stopped: the rules on fixed log lines, and a real
// out-of-memory kill.
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"
#include "Tarnwick/Main/SelfTest/RunMode.h"

namespace SelfTest::Checks {

namespace {

using Lines = std::vector<std::string>;

// Folds three cases into an empty result: no reason at all, a reason that is not a memory kill,
// and a memory kill without a process name. The kernel checks can therefore compare with the
// expected name directly, since an empty optional is unequal to every string.
std::optional<std::string> killedProcess(const std::optional<StopReason>& reason) {
  if (!reason) return std::nullopt;
  const auto* oom = std::get_if<StopReason::OutOfMemory>(&reason->value);
  return oom ? oom->process : std::nullopt;
}

std::string reasonText(const std::optional<StopReason>& reason) {
  if (!reason) return "nil";
  if (const auto* oom = std::get_if<StopReason::OutOfMemory>(&reason->value))
    return "outOfMemory(process: " + optionalText(oom->process) + ")";
  // With the memory kill handled above, this std::get assumes the only other alternative. A third
  // one would make it throw std::bad_variant_access, so a new kind of reason needs its own branch
  // first.
  const auto& rosetta = std::get<StopReason::RosettaIncompatible>(reason->value);
  return "rosettaIncompatible(vectorType: " + optionalText(rosetta.vectorType) + ")";
}

bool isRosetta(const std::optional<StopReason>& reason) {
  return reason && std::holds_alternative<StopReason::RosettaIncompatible>(reason->value);
}

}  // namespace

void stopReasonKernel() {
  const std::string process = "narvo-hog";
  // The three lines the kernel logs around one memory cgroup kill. The process name occurs in each
  // of them: before "invoked oom-killer", after "task=" and in the parentheses after "Killed
  // process 109".
  const Lines memcg = {
      "[  235.040805] " + process + " invoked oom-killer: gfp_mask=0x100cca, order=0",
      "[  235.046605] oom-kill:constraint=CONSTRAINT_MEMCG,oom_memcg=/container/narvo-selftest-oom,task=" +
          process + ",pid=109,uid=1001",
      "[  235.046726] Memory cgroup out of memory: Killed process 109 (" + process + ") total-vm:4226544kB",
  };
  if (killedProcess(ContainerService::stopReasonFromKernelLines(memcg)) != process)
    fail("memcg OOM not parsed (process name from 'Killed process (...)')");
  // Without a "Killed process" line the name can only come from the task= field, here "worker".
  if (killedProcess(ContainerService::stopReasonFromKernelLines(
          {"oom-kill:constraint=CONSTRAINT_MEMCG,task=worker,pid=5"})) != "worker")
    fail("task= process fallback not parsed");
  // CONSTRAINT_NONE marks a shortage of the whole system rather than of one cgroup, so any reason
  // returned here is a failure.
  if (ContainerService::stopReasonFromKernelLines(
          {"oom-kill:constraint=CONSTRAINT_NONE,task=something,pid=1"}))
    fail("host OOM should not be reported as the container's memory limit");
  if (ContainerService::stopReasonFromKernelLines({"[0.0] booting", "app ready"}))
    fail("clean log produced a spurious stop reason");
}

void stopReasonRosetta() {
  const std::string rosetta = "rosetta error: unhandled auxiliary vector type 29";
  const auto alone = ContainerService::stopReasonFromStdioLines({rosetta}, {});
  // The order of the two tests matters: std::get may only run once isRosetta has shown that a
  // reason exists and holds that alternative. The type is kept as the text "29", not as a number.
  if (!isRosetta(alone) || std::get<StopReason::RosettaIncompatible>(alone->value).vectorType != "29")
    fail("Rosetta aux-vector error not parsed (type 29)");
  // The first list is the container's own output and the second the kernel's. Both point to a
  // cause here, which fixes the order of precedence.
  if (!isRosetta(ContainerService::stopReasonFromStdioLines(
          {rosetta}, {"Memory cgroup out of memory: Killed process 1 (app)"})))
    fail("Rosetta should win over a kernel OOM line");
  if (ContainerService::stopReasonFromStdioLines({"listening on :8080"}, {}))
    fail("ordinary stdio produced a spurious Rosetta reason");
}

void stopReasonLiveOOM() {
  const std::string name = "narvo-selftest-oom";
  // Clears a container of the same name left by an earlier run, which would otherwise clash with
  // the new one.
  deleteQuietly(name);
  Deferred deferred;
  deferred.arm([name] { deleteLater(name); });
  // tail looks for line ends to find the last lines, and /dev/zero never supplies one, so its
  // buffer grows until it passes the 256m limit. --detach lets the run return while that happens.
  RunMode::run(
      {"--name", name, "--memory", "256m", "--detach", "alpine:latest", "sh", "-c", "tail /dev/zero"});
  bool stopped = false;
  // Up to 30 polls with a one-second pause before each, so a container that never stops is given
  // up after roughly half a minute.
  for (int poll = 0; poll < 30 && !stopped; ++poll) {
    pause(std::chrono::seconds(1));
    try {
      const auto record = findContainer(name);
      stopped = !record || !isRunning(*record);
    } catch (...) {
      // A failed lookup ends the wait just as a missing record does. The verdict does not rest on
      // it, because the stop reason is still checked below.
      stopped = true;
    }
  }
  if (!stopped) fail("live OOM not detected (got nil)");
  const auto reason = ContainerService::stopReason(name);
  if (!reason || !std::holds_alternative<StopReason::OutOfMemory>(reason->value))
    fail("live OOM not detected (got " + reasonText(reason) + ")");
  ContainerService::delete_(name, true);
}

}  // namespace SelfTest::Checks
