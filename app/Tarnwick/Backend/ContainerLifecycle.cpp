// What changes what runs: the platform's start, and start, stop, kill,
// delete, prune and export of containers. Every stop the application asks
// for is stamped in the expected-stop table before the request goes out.
#include <cstdlib>
#include <memory>

#include "ArgumentParser/Parsing.h"
#include "ContainerResource/ManagedContainer.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/ExpectedStops.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Backend/SystemController.h"
#include "Tarnwick/Compose/ComposeExitCodes.h"
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"

namespace ContainerService {

namespace {

using ContainerAPIClient::ContainerClient;
using ContainerResource::ContainerListFilters;
using ContainerResource::ContainerStopOptions;
using ContainerResource::RuntimeStatus;

// The container's init process as the exit-code keeper waits on it.
class InitProcessWait final : public Compose::ExitWaitable {
 public:
  // Takes the process by value, as start() goes on using its own handle after registering this
  // one.
  explicit InitProcessWait(ContainerAPIClient::ClientProcessImpl process) : process_(std::move(process)) {}
  std::int32_t wait() override { return process_.wait(); }

 private:
  ContainerAPIClient::ClientProcessImpl process_;
};

// A CLIError passes unchanged; anything else becomes `command`'s failure.
[[noreturn]] void rethrowWrapped(const std::string& command, const std::exception_ptr& error) {
  // The stored exception has to be thrown again before its type can be seen. The first handler
  // then passes the original on, so a failure that already names its command does not get a second
  // prefix.
  try {
    std::rethrow_exception(error);
  } catch (const CLIError&) {
    throw;
  } catch (...) {
    throw CLIError::wrap(command, error);
  }
}

}  // namespace

std::optional<std::string> friendlyStartError(const std::string& text) {
  // Both fragments must be present: a health check that merely timed out says nothing of decoding
  // and keeps its own text.
  if (text.find("in health check") == std::string::npos || text.find("decode") == std::string::npos)
    return std::nullopt;
  const std::string version = PlatformInstaller::pinned().description();
  return "The container daemon that answered speaks an older protocol than Narvo's " + version +
         " client, and Narvo could not replace it. Stop it from a terminal with `container system stop` (or "
         "reboot), then start services again — Narvo starts its own " +
         version +
         " platform. If it keeps coming back, remove that older install: one that ships "
         "`uninstall-container.sh` removes itself with `uninstall-container.sh -k` (the `-k` keeps your "
         "containers and images); otherwise delete its programs, for an install in /usr/local the "
         "container programs in /usr/local/bin and the folder /usr/local/libexec/container.";
}

void systemStart() {
  const auto resolution = ContainerBinary::choose(ContainerBinary::installs());
  const auto* resolved = std::get_if<ContainerBinary::Resolved>(&resolution);
  // The pointer is null for an incompatible install and for none at all; unavailableMessage has
  // the words for either case.
  if (!resolved) throw CLIError("system start", ContainerBinary::unavailableMessage(resolution));
  try {
    SystemController::start(resolved->binary);
  } catch (const CLIError&) {
    throw;
  } catch (...) {
    const auto error = std::current_exception();
    // A recognised protocol mismatch replaces the original text entirely, while any other error
    // keeps its text behind the command name.
    if (auto friendly = friendlyStartError(describeError(error)))
      throw CLIError("system start", std::move(*friendly));
    throw CLIError::wrap("system start", error);
  }
}

void start(const std::string& id, bool retainExitCode) {
  ContainerClient client;
  const auto snapshot = client.get(id);
  // A running container counts as success. Nothing is registered then, so retainExitCode has no
  // effect on this path.
  if (snapshot.status == RuntimeStatus::running) return;
  auto io = ContainerAPIClient::ProcessIO::create(snapshot.configuration.initProcess.terminal, false, true);
  std::map<std::string, std::string> dynamicEnv;
  // Read at every start, so the container is given the agent socket the application has now; when
  // the variable is unset, no entry is passed.
  if (const char* agent = std::getenv("SSH_AUTH_SOCK")) dynamicEnv["SSH_AUTH_SOCK"] = agent;
  try {
    auto process = client.bootstrap(id, io.stdio(), dynamicEnv);
    // Registration comes before the start, so that the keeper already holds the process if it
    // exits at once.
    if (retainExitCode)
      ComposeExitCodes::shared().registerProcess(id, std::make_shared<InitProcessWait>(process));
    process.start();
    io.closeAfterStart();
  } catch (...) {
    // Captured before the clean-up, whose own failures are dropped, so that the caller learns why
    // the start failed and not what went wrong afterwards.
    const auto error = std::current_exception();
    if (io.console()) {
      try {
        io.console()->reset();
      } catch (...) {
      }
    }
    // The bootstrap may have succeeded before the start failed, so the container is asked to stop
    // in either case.
    try {
      client.stop(id, ContainerStopOptions::default_);
    } catch (...) {
    }
    throw CLIError::wrap("start " + id, error);
  }
}

void stop(const std::string& id, std::int32_t timeoutSeconds, const std::optional<std::string>& signal) {
  // The container can end before the request returns, so whoever looks at the exit must already
  // find the stamp.
  ExpectedStops::shared().stamp(id);
  ContainerClient().stop(id, ContainerStopOptions(timeoutSeconds, signal));
}

void kill(const std::string& id) {
  ExpectedStops::shared().stamp(id);
  ContainerClient().kill(id, "KILL");
}

void delete_(const std::string& id, bool force) {
  ExpectedStops::shared().stamp(id);
  ContainerClient().delete_(id, force);
}

void stopAll() {
  ContainerClient client;
  for (const auto& snapshot : client.list(ContainerListFilters::all)) {
    if (snapshot.status != RuntimeStatus::running) continue;
    // Stops run one after the other and may each take a while, so a container is stamped just
    // before its own request and not while it is still waiting its turn.
    ExpectedStops::shared().stamp(snapshot.id());
    try {
      client.stop(snapshot.id(), ContainerStopOptions::default_);
    } catch (const std::exception&) {
      // The next listing shows what became of it.
    }
  }
}

void pruneContainers() {
  ContainerClient client;
  for (const auto& snapshot : client.list(ContainerListFilters::all)) {
    // Anything not plainly stopped is left alone, not just what is running. The listing may be out
    // of date by the time of the delete, which is why it is not forced.
    if (snapshot.status != RuntimeStatus::stopped) continue;
    try {
      client.delete_(snapshot.id(), false);
    } catch (const std::exception&) {
    }
  }
}

void exportContainer(const std::string& id, const std::filesystem::path& to) {
  try {
    ContainerClient().export_(id, to);
  } catch (...) {
    const auto error = std::current_exception();
    // This failure is recognised by its wording alone; an error phrased differently takes the
    // general path below and keeps its own text.
    if (describeError(error).find("deep extents") != std::string::npos)
      throw CLIError("export " + id,
                     "This container's filesystem can't be exported — it uses a sparse format the archiver "
                     "doesn't support. Regular application containers export fine.");
    throw CLIError::wrap("export " + id, error);
  }
}

void configureDefaultKernel() {
  try {
    // The configuration is loaded inside the try block, so a file that does not parse is also
    // reported as a failure of "configure kernel".
    SystemController::ensureKernel(Backend::systemConfig());
  } catch (...) {
    rethrowWrapped("configure kernel", std::current_exception());
  }
}

void runContainer(const std::string& image, const std::optional<std::string>& name,
                  const std::vector<std::string>& processArgs, const std::vector<std::string>& managementArgs,
                  const std::vector<std::string>& resourceArgs, const std::vector<std::string>& commandArgs,
                  bool autoRemove, bool retainExitCode, const ProgressCallback& progressUpdate) {
  namespace Flags = ContainerAPIClient::Flags;
  // Has to come before the configuration is built, as that step is handed the image reference
  // along with the registry and fetch options.
  DockerCredentialHelpers::refreshCredentials(image);
  // Declared outside the try block because the handler reads it; it is still empty when loading
  // the system configuration fails.
  std::string id;
  try {
    const auto config = Backend::systemConfig();
    // An absent name and an empty one are treated alike: both get a random UUID in lower case.
    id = name && !name->empty() ? *name : VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower);
    // This error passes rethrowWrapped unchanged, so the user reads the explanation without "run"
    // and the image in front of it.
    if (!ContainerResource::ManagedContainer::nameValid(id))
      throw CLIError("run", "\"" + id + "\" is not a valid container name (letters, digits, and . _ - only)");
    const auto process = ArgumentParser::parse<Flags::Process>(processArgs);
    const auto management = ArgumentParser::parse<Flags::Management>(managementArgs);
    const auto resource = ArgumentParser::parse<Flags::Resource>(resourceArgs);
    // Parsing an empty list gives the options' defaults; the caller has no argument list for these
    // two groups.
    const auto registry = ArgumentParser::parse<Flags::Registry>({});
    const auto imageFetch = ArgumentParser::parse<Flags::ImageFetch>({});
    TerminalProgress::ProgressHandler handler;
    // The handler stays empty when no callback was given, since wrapping an empty std::function
    // would throw at the first event. The lambda holds its own copy of the callback.
    if (progressUpdate)
      handler = [progressUpdate](std::vector<TerminalProgress::ProgressUpdateEvent> events) {
        progressUpdate(events);
      };
    const auto creation = ContainerAPIClient::Utility::containerConfigFromFlags(
        id, image, commandArgs, process, management, resource, registry, imageFetch, config, handler,
        Backend::log());
    // autoRemove is settled here, with the creation, whereas retainExitCode matters only to the
    // start that follows.
    ContainerClient().create(creation.configuration,
                             ContainerResource::ContainerCreateOptions(autoRemove, {}), creation.kernel,
                             creation.initImage);
    // A failure in here already carries its own command, so for a container "web" the user reads
    // "start web: ..." and not "run" with the image.
    start(id, retainExitCode);
  } catch (...) {
    const auto error = std::current_exception();
    // A container that was to go by itself does not stay behind a failed run.
    if (autoRemove && !id.empty()) {
      try {
        delete_(id, true);
      } catch (...) {
      }
    }
    rethrowWrapped("run " + image, error);
  }
}

}  // namespace ContainerService
