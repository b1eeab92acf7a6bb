/*
 * Carries out one `launchctl` command per call: runLaunchctl opens the job store and passes the
 * arguments to a handler, which writes its own messages and returns an ExitStatus. Once a job is
 * loaded, the handlers reach its supervisor just through signals, and see the effect by polling
 * the job's lock and state file. They ask isLoaded before reading a state, because a state file
 * can outlast its supervisor. bootstrap and bootout hold the store lock while they work, so that
 * loads and unloads happen one at a time.
 */
#include "launchd/Launchctl.h"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "VantrelOS/AtomicFile.h"
#include "launchd/ExitStatus.h"
#include "launchd/JobDefinition.h"
#include "launchd/JobStore.h"

namespace launchd {

namespace {

using Clock = std::chrono::steady_clock;

// How long `bootout` and `kickstart` wait for the supervisor to act.
constexpr auto supervisorWait = std::chrono::seconds(30);

// Polls until the predicate holds or the time is up.
template <class Predicate>
bool waitUntil(Predicate predicate, Clock::duration limit) {
  // The predicate is tested before the clock, so it runs at least once even with no time left. The
  // pauses grow as 1, 2, 4, 8, 16 and then 20 ms, which keeps short waits short and long ones
  // cheap.
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

// For uid 501 both "user/501" and "gui/501" are accepted.
bool isOwnDomain(const std::string& domain) {
  const std::string uid = std::to_string(::getuid());
  if (domain == "user/" + uid || domain == "gui/" + uid) return true;
  return domain == "system" && ::geteuid() == 0;
}

// The domain is not kept, since every accepted spelling leads to the same store.
struct Target {
  std::string label;
};

// "<domain>/<label>" of this user's domain; nothing (after a message) otherwise.
std::optional<Target> parseTarget(const std::string& text, std::ostream& err) {
  // Splits at the last slash, as the domain holds one itself: "gui/501/com.example.a" gives
  // "gui/501" and "com.example.a". A bare "gui/501" leaves "gui" as the domain and is refused.
  const auto slash = text.rfind('/');
  if (slash == std::string::npos || !isOwnDomain(text.substr(0, slash)) ||
      !JobDefinition::isValidLabel(text.substr(slash + 1))) {
    err << "Unrecognized target specifier: " << text << "\n";
    return std::nullopt;
  }
  return Target{text.substr(slash + 1)};
}

int notLoaded(const std::string& label, std::ostream& err) {
  err << "Could not find service \"" << label << "\" in domain for user " << ::getuid() << "\n";
  return exitNotLoaded;
}

// A job that has never exited shows "0" here, the same as one that exited with success; only
// `print` on a single job tells the two apart.
std::string statusText(const JobState& state) {
  return state.lastExitStatus ? std::to_string(*state.lastExitStatus) : "0";
}

int list(const JobStore& store, const std::vector<std::string>& arguments, std::ostream& out,
         std::ostream& err) {
  if (arguments.size() > 2) return exitUsage;
  if (arguments.size() == 2) {
    const std::string& label = arguments[1];
    // The label is checked before it becomes part of a path; an invalid one gets the same answer
    // as an unknown one.
    if (!JobDefinition::isValidLabel(label) || !store.isLoaded(label)) return notLoaded(label, err);
    // The state can be missing although the job was loaded a moment ago, for instance when it is
    // being unloaded. The defaults then show it as a job without a process.
    const auto state = store.readState(label).value_or(JobState{});
    out << "{\n\t\"Label\" = \"" << label << "\";\n";
    if (state.pid) out << "\t\"PID\" = " << state.pid << ";\n";
    out << "\t\"LastExitStatus\" = " << statusText(state) << ";\n};\n";
    return exitSuccess;
  }
  out << "PID\tStatus\tLabel\n";
  for (const auto& label : store.loadedLabels()) {
    const auto state = store.readState(label).value_or(JobState{});
    out << (state.pid ? std::to_string(state.pid) : "-") << "\t" << statusText(state) << "\t" << label
        << "\n";
  }
  return exitSuccess;
}

int bootstrap(const JobStore& store, const std::vector<std::string>& arguments, std::ostream& err,
              SupervisorTimings timings) {
  if (arguments.size() != 3) return exitUsage;
  if (!isOwnDomain(arguments[1])) {
    err << "Bootstrap failed: unsupported domain " << arguments[1] << "\n";
    return exitInvalid;
  }
  std::ifstream file(arguments[2], std::ios::binary);
  if (!file) {
    err << "Bootstrap failed: cannot read " << arguments[2] << "\n";
    return exitInvalid;
  }
  std::ostringstream content;
  content << file.rdbuf();
  // The text is read once, and the same text is parsed here and stored below, so the stored copy
  // is what was checked. All this comes before the lock, so a bad document changes nothing in the
  // store.
  JobDefinition job;
  try {
    job = JobDefinition::fromPropertyList(content.str());
  } catch (const VantrelOS::PropertyListError& error) {
    err << "Bootstrap failed: " << arguments[2] << ": " << error.what() << "\n";
    return exitInvalid;
  }

  // The forked supervisor inherits this descriptor and closes its copy before it reports ready.
  // Otherwise the lock would stay held for as long as the job is loaded.
  const VantrelOS::UniqueDescriptor storeLock = store.lockStore();
  // Needs the store lock: two loads of one label could otherwise both find it free, and the second
  // would delete the directory of the first.
  if (store.isLoaded(job.label)) {
    err << "Bootstrap failed: service \"" << job.label << "\" is already loaded\n";
    return exitAlreadyLoaded;
  }
  const auto directory = store.jobDirectory(job.label);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);  // left by a supervisor that is gone
  // Also false when the directory still exists, so a removal that failed above, its error ignored,
  // is noticed here.
  if (!std::filesystem::create_directory(directory, ignored)) {
    err << "Bootstrap failed: cannot create " << directory.string() << "\n";
    return exitFailure;
  }
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ignored);
  try {
    // The copy may hold secrets from the job's environment.
    VantrelOS::writePrivateFile(directory / "service.plist", content.str());
    // The parent of the store's root is the runtime directory, to which JobStore::open added
    // "launchd". The call returns once the supervisor holds the job's lock and has tried any start
    // due at load. A program that cannot be started does not fail the load; the supervisor records
    // status 127 for it.
    startSupervisor(job, directory, store.root().parent_path(), timings);
  } catch (const std::exception& error) {
    std::filesystem::remove_all(directory, ignored);
    err << "Bootstrap failed: " << error.what() << "\n";
    return exitFailure;
  }
  return exitSuccess;
}

int bootout(const JobStore& store, const std::vector<std::string>& arguments, std::ostream& err) {
  if (arguments.size() != 2) return exitUsage;
  const auto target = parseTarget(arguments[1], err);
  if (!target) return exitInvalid;
  const VantrelOS::UniqueDescriptor storeLock = store.lockStore();
  if (!store.isLoaded(target->label)) return notLoaded(target->label, err);
  const auto state = store.readState(target->label);
  // The sign check matters because kill treats 0 and negative numbers as process groups: 0, the
  // default of a state without a "supervisor" line, would signal the caller's own group.
  if (!state || state->supervisor <= 0 || ::kill(state->supervisor, SIGTERM) != 0) {
    err << "Boot-out failed: the supervisor of \"" << target->label << "\" cannot be reached\n";
    return exitFailure;
  }
  // The supervisor ends the job first, with SIGTERM and after a timeout with SIGKILL, so this wait
  // includes the time the job takes to shut down.
  if (!waitUntil([&] { return !store.isLoaded(target->label); }, supervisorWait)) {
    err << "Boot-out failed: \"" << target->label << "\" did not stop in time\n";
    return exitFailure;
  }
  // The supervisor may remove the lock before the rest of the job's files: wait for
  // the rest, so that nothing of the old job is still being removed when the
  // label is loaded again. A directory left behind is cleared by that load.
  waitUntil(
      [&] {
        std::error_code ignored;
        return !std::filesystem::exists(store.jobDirectory(target->label), ignored);
      },
      supervisorWait);
  return exitSuccess;
}

int kickstart(const JobStore& store, const std::vector<std::string>& arguments, std::ostream& err) {
  bool restart = false;
  std::optional<std::string> targetText;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // "-k" may stand before or after the target; a second argument other than "-k" is a usage
    // error.
    if (arguments[i] == "-k")
      restart = true;
    else if (!targetText)
      targetText = arguments[i];
    else
      return exitUsage;
  }
  if (!targetText) return exitUsage;
  const auto target = parseTarget(*targetText, err);
  if (!target) return exitInvalid;
  if (!store.isLoaded(target->label)) return notLoaded(target->label, err);
  const auto before = store.readState(target->label);
  if (!before || before->supervisor <= 0) return notLoaded(target->label, err);
  // Without "-k" a running job is left alone, and that counts as success.
  if (before->pid != 0 && !restart) return exitSuccess;
  // SIGUSR2 also starts a job that has no process, so "-k" needs no case of its own for a stopped
  // job.
  if (::kill(before->supervisor, restart ? SIGUSR2 : SIGUSR1) != 0) return notLoaded(target->label, err);
  const bool started = waitUntil(
      [&] {
        // Watches the run counter, not the pid, because a failed attempt counts as well: with 3
        // runs before, the wait ends at 4. The supervisor writes the counter after the attempt,
        // together with its pid. A state that has vanished ends the wait too and is reported below
        // as not loaded.
        const auto now = store.readState(target->label);
        return !now || now->runs > before->runs;
      },
      supervisorWait);
  if (!started) {
    err << "Kickstart failed: \"" << target->label << "\" did not start in time\n";
    return exitFailure;
  }
  const auto after = store.readState(target->label);
  if (!after) return notLoaded(target->label, err);
  if (after->pid == 0) {
    err << "Kickstart failed: \"" << target->label << "\" could not be started\n";
    return exitFailure;
  }
  return exitSuccess;
}

int killJob(const JobStore& store, const std::vector<std::string>& arguments, std::ostream& err) {
  if (arguments.size() != 3) return exitUsage;
  int signal = 0;
  const std::string& text = arguments[1];
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), signal);
  // The whole text must be a number, so "9" passes while "KILL", "9x" and "+9" do not. 0 is
  // refused, as kill would send nothing and merely test for the process.
  if (ec != std::errc() || ptr != text.data() + text.size() || signal < 1 || signal > SIGRTMAX) {
    err << "Invalid signal: " << text << "\n";
    return exitInvalid;
  }
  const auto target = parseTarget(arguments[2], err);
  if (!target) return exitInvalid;
  if (!store.isLoaded(target->label)) return notLoaded(target->label, err);
  const auto state = store.readState(target->label);
  // The signal goes straight to the job's process, neither through the supervisor nor to the
  // process group. If it ends the job, the supervisor treats that like any other exit and starts a
  // job that is kept alive again.
  if (!state || state->pid <= 0 || ::kill(state->pid, signal) != 0) {
    err << "Kill failed: \"" << target->label << "\" is not running\n";
    return exitNotRunning;
  }
  return exitSuccess;
}

int print(const JobStore& store, const std::vector<std::string>& arguments, std::ostream& out,
          std::ostream& err) {
  if (arguments.size() != 2) return exitUsage;
  const std::string& text = arguments[1];
  // The domain must be tried first: parseTarget would refuse it and write a message.
  if (isOwnDomain(text)) {
    out << text << " = {\n\tservices = {\n";
    for (const auto& label : store.loadedLabels()) {
      const auto state = store.readState(label).value_or(JobState{});
      out << "\t\t" << (state.pid ? std::to_string(state.pid) : "0") << "\t" << statusText(state) << "\t"
          << label << "\n";
    }
    out << "\t}\n}\n";
    return exitSuccess;
  }
  const auto target = parseTarget(text, err);
  if (!target) return exitInvalid;
  if (!store.isLoaded(target->label)) return notLoaded(target->label, err);
  const auto state = store.readState(target->label).value_or(JobState{});
  out << text << " = {\n"
      << "\tpath = " << (store.jobDirectory(target->label) / "service.plist").string() << "\n"
      << "\tstate = " << (state.pid ? "running" : "not running") << "\n";
  if (state.pid) out << "\tpid = " << state.pid << "\n";
  out << "\truns = " << state.runs << "\n"
      << "\tlast exit code = "
      << (state.lastExitStatus ? std::to_string(*state.lastExitStatus) : "(never exited)") << "\n}\n";
  return exitSuccess;
}

void usage(std::ostream& err) {
  err << "usage: launchctl <subcommand> ...\n"
         "  managername\n"
         "  list [label]\n"
         "  bootstrap <domain> <plist>\n"
         "  bootout <domain>/<label>\n"
         "  kickstart [-k] <domain>/<label>\n"
         "  kill <signal> <domain>/<label>\n"
         "  print <domain>[/<label>]\n";
}

}  // namespace

int runLaunchctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 SupervisorTimings timings) {
  if (arguments.empty()) {
    usage(err);
    return exitUsage;
  }
  const std::string& command = arguments[0];
  // Answered before the store is opened, so it creates no directories and works without a runtime
  // directory.
  if (command == "managername") {
    if (arguments.size() != 1) return usage(err), exitUsage;
    out << "Background\n";
    return exitSuccess;
  }
  // Stays as it is for an unknown command, which thus ends in the same usage text as wrong
  // arguments to a known one.
  int status = exitUsage;
  try {
    const JobStore store = JobStore::open();
    if (command == "list")
      status = list(store, arguments, out, err);
    else if (command == "bootstrap")
      status = bootstrap(store, arguments, err, timings);
    else if (command == "bootout")
      status = bootout(store, arguments, err);
    else if (command == "kickstart")
      status = kickstart(store, arguments, err);
    else if (command == "kill")
      status = killJob(store, arguments, err);
    else if (command == "print")
      status = print(store, arguments, out, err);
  } catch (const std::exception& error) {
    // Catches what the handlers let through, such as a store directory that cannot be used or a
    // store lock that cannot be taken.
    err << "launchctl: " << error.what() << "\n";
    return exitFailure;
  }
  // Handlers return exitUsage without a message of their own; the text is written here for all of
  // them.
  if (status == exitUsage) usage(err);
  return status;
}

}  // namespace launchd
