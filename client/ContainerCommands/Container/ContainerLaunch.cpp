/*
 * Holds the steps that container commands share around creating and starting a container. An ID is
 * checked before it is used, and can later be written to a file that appears under its final name
 * only when complete. The error helper gives failures from the attached part of a command one
 * form, and the interrupt guard runs beside that part until the process ends.
 */
#include "ContainerCommands/Container/ContainerLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ContainerResource/ManagedContainer.h"
#include "Services/ContainerAPIService/Client/SignalThreshold.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using Code = VantrelError::Code;

void checkContainerId(const std::string& id) {
  if (!ContainerResource::ManagedContainer::nameValid(id))
    throw VantrelError(Code::invalidArgument, "container ID " + id + " is not a valid container ID");
}

namespace {

[[noreturn]] void failIdFile(const std::string& path, int error) {
  throw VantrelError(Code::internalError,
                     "failed to create cidfile at " + path + ": " + std::to_string(error));
}

}  // namespace

void writeContainerIdFile(const std::string& path, const std::string& id) {
  // Written beside the target and renamed over it, so a failure never leaves
  // a half-written id where another program may be waiting for one.
  const std::filesystem::path target(path);
  // For "/run/app.id" the pattern is "/run/.app.id.XXXXXX"; a bare "app.id" has an empty parent
  // and stays in the current directory. Sharing the target's directory keeps the rename within one
  // filesystem.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // Fills in the X's in place, so `temporary` names the real file from here on.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) failIdFile(path, errno);
  int error = 0;
  std::size_t written = 0;
  while (error == 0 && written < id.size()) {
    const ssize_t got = ::write(fd, id.data() + written, id.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      error = errno;
    else
      written += static_cast<std::size_t>(got);
  }
  // mkostemp creates the file readable by its owner only; fchmod sets the mode exactly, whatever
  // the umask.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  // Closed on every path, but an earlier error is kept as the one to report.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    failIdFile(path, error);
  }
}

std::map<std::string, std::string> dynamicEnvironment() {
  std::map<std::string, std::string> environment;
  if (const char* agent = std::getenv("SSH_AUTH_SOCK")) environment["SSH_AUTH_SOCK"] = agent;
  return environment;
}

void rethrowWithPrefix(const std::exception_ptr& error, const std::string& prefix) {
  try {
    // Rethrown only to sort the error by its type.
    std::rethrow_exception(error);
  } catch (const VantrelError&) {
    throw;
  } catch (...) {
    throw VantrelError(Code::internalError, prefix + describeError(error));
  }
}

void exitOnThirdInterrupt(ContainerLog::Logger log) {
  // Never stopped: the guard watches until the process ends.
  static ContainerAPIClient::SignalThreshold threshold(3, std::vector<std::int32_t>{SIGINT, SIGTERM});
  // The handler owns its logger because it outlives this call.
  threshold.start([log = std::move(log)]() mutable {
    log.warning("Received 3 SIGINT/SIGTERM's, forcefully exiting.");
    // Ends at once, running no destructors or atexit handlers.
    std::_Exit(1);
  });
}

}  // namespace ContainerCommands
