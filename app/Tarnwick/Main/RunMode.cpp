// The run task: create and start the container, then print its id
// (detached) or follow its log to the end and leave with its exit status
// (attached).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/LoggingConfig.h"
#include "Tarnwick/Compose/ComposeExitCodes.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/RunAttach.h"
#include "Tarnwick/Main/RunCLI.h"
#include "VantrelExtras/UUIDText.h"

namespace {

CLIOutputLevel levelOf(const RunCLI::Invocation& invocation) {
  if (invocation.quiet) return CLIOutputLevel::quiet;
  if (invocation.verbose) return CLIOutputLevel::verbose;
  return CLIOutputLevel::normal;
}

// Writes the file only where nothing is: a file that appears after the
// guard's look is not overwritten either.
bool writeContainerIdFile(const std::string& path, const std::string& id) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // Nothing is removed when the open fails, since a file at that path is then not this call's own.
  if (descriptor < 0) return false;
  // The umask cuts the mode given to open: with 077 the file would start as 0600. fchmod sets 0644
  // whatever the umask is.
  bool written = ::fchmod(descriptor, 0644) == 0;
  std::string_view rest(id);
  while (written && !rest.empty()) {
    const auto count = ::write(descriptor, rest.data(), rest.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
  // close can report a write error that came late, so its result counts as well.
  if (::close(descriptor) != 0) written = false;
  // Takes away a file that may hold only part of the id; it is the one created above.
  if (!written) ::unlink(path.c_str());
  return written;
}

// Best effort: the callers already have their outcome, and an error here must not replace it.
void deleteQuietly(const std::string& id) {
  try {
    ContainerService::delete_(id, true);
  } catch (...) {
  }
}

[[noreturn]] void runTask(const RunCLI::Invocation& invocation, CLIOutputLevel level) {
  const CLIOutput output{level};
  auto request = invocation;
  // Only a detached run passes --rm on. An attached run still needs the container for its log and
  // exit status, and deletes it itself further down.
  request.autoRemove = invocation.autoRemove && invocation.detach;
  std::string id;
  try {
    // The exit code is retained only for an attached run, which reads it below.
    id = RunCLI::execute(request, output, !invocation.detach);
  } catch (...) {
    Modes::failWith("run", Modes::localizedErrorText(std::current_exception()));
  }
  if (invocation.detach) {
    Modes::printLine(id);
    Modes::exitProcess(0);
  }
  if (level != CLIOutputLevel::quiet)
    Modes::writeStandardError("Attaching to logs (Ctrl-C detaches; container keeps running)\n");
  // Armed only with --rm, because the notice tells of the removal that an interrupt skips.
  if (invocation.autoRemove) RunAttach::armInterruptNotice(id);
  RunAttach::followLog(id, output);
  // Without a recorded exit code the status is 0.
  const auto exitCode = ComposeExitCodes::shared().exitCode(id).value_or(0);
  if (invocation.autoRemove) {
    // Disarmed before the deletion, during which the notice's claim that the container keeps
    // running would no longer hold.
    RunAttach::disarmInterruptNotice();
    deleteQuietly(id);
  }
  Modes::exitProcess(exitCode);
}

}  // namespace

void RunCLI::run(const std::vector<std::string>& words) {
  const auto invocation = parse(words);
  const auto level = levelOf(invocation);
  // A level set explicitly wins over --verbose. The change is made before the thread starts, so
  // the task begins with it in place.
  if (level == CLIOutputLevel::verbose && !LoggingConfig::explicitlySet)
    LoggingConfig::level = ContainerLog::LogLevel::debug;
  // Captured by value, since run returns while the task is still going; the caller has to keep the
  // process alive meanwhile.
  std::thread([invocation, level] { runTask(invocation, level); }).detach();
}

std::string RunCLI::execute(const Invocation& invocation, CLIOutput output, bool retainExitCode) {
  const bool verbose = output.level == CLIOutputLevel::verbose;
  // An empty name counts as none, so --name= gets a random id as well.
  const std::string id = invocation.name && !invocation.name->empty()
                             ? *invocation.name
                             : VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower);
  const bool hasIdFile = invocation.cidfile && !invocation.cidfile->empty();
  if (hasIdFile) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as present, just as
    // O_EXCL would refuse it later. Looking now spares a pull and a start that would have to be
    // undone.
    if (std::filesystem::exists(std::filesystem::symlink_status(*invocation.cidfile, error)))
      throw CLIError("run",
                     "container ID file found, make sure the other container isn't running or delete " +
                         *invocation.cidfile);
  }
  // The policy "missing" takes neither branch and goes straight on to runContainer.
  if (invocation.pullPolicy == "always") {
    if (verbose) Modes::printLine("pulling " + invocation.image + " (--pull always)");
    ContainerService::pullImage(invocation.image, {});
  } else if (invocation.pullPolicy == "never") {
    if (!ContainerService::imageExists(invocation.image, invocation.management))
      throw CLIError("run", "image not present locally and --pull never was given: " + invocation.image);
  }
  if (verbose) Modes::printLine("resolved name: " + id);
  ContainerService::runContainer(invocation.image, id, invocation.process, invocation.management,
                                 invocation.resource, invocation.command, invocation.autoRemove,
                                 retainExitCode);
  // Written only after the start, so the file never names a container whose start failed. If it
  // cannot be written, the new container is deleted again and the run counts as failed.
  if (hasIdFile && !writeContainerIdFile(*invocation.cidfile, id)) {
    deleteQuietly(id);
    throw CLIError("run", "failed to write cidfile at " + *invocation.cidfile);
  }
  return id;
}
