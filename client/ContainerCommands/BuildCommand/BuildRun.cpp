/*
 * Carries a build from the first contact with the builder to the result printed on standard
 * output. run() connects, gathers the Dockerfile, ignore file and secrets as bytes, makes a folder
 * for this build, and hands all of it to the builder; installOutputs then moves, loads or copies
 * what the builder left in that folder. A watcher thread turns a signal into a stop request that
 * the build and the output step both receive. validate() must have run before, since it fills
 * `dockerfile` and `secrets`. Once the configuration is loaded, a standard exception from these
 * steps leaves run() as a BuildFailure, after the terminal and the folder have been cleaned up.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "ArgumentParser/Errors.h"
#include "ContainerBuild/Builder.h"
#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "ContainerCommands/BuildCommand/BuildExportDirectory.h"
#include "ContainerCommands/BuildCommand/BuildFailure.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"
#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/ProgressConfig.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/AsyncSignalHandler.h"
#include "VantrelOS/Terminal.h"

namespace ContainerCommands {

namespace fs = std::filesystem;
using Code = VantrelError::Code;
using TerminalProgress::ProgressBar;
using TerminalProgress::ProgressConfig;

namespace {

constexpr std::size_t dockerfileSizeLimit = 16384;

std::vector<std::uint8_t> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Spools standard input into a private temporary file and reads that file back. O_EXCL makes the
// open fail if the name already exists, and mode 0600 keeps other users out of the contents.
std::vector<std::uint8_t> dockerfileFromStandardInput() {
  const fs::path temporary = fs::temp_directory_path() / ("Dockerfile-" + VantrelExtras::randomUUIDText());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw VantrelError(Code::internalError, "unable to create temporary file");
  // Declared only after the open succeeded, so a failed open never removes a file that this call
  // did not create. From here on the file goes away on return and on a throw alike.
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removal{temporary};
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(0, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "standard input");
    }
    if (count == 0) break;
    // write() may take only part of the chunk: if it accepts 1000 of 4096 bytes, the next round
    // starts at offset 1000 with 3096 left.
    for (ssize_t written = 0; written < count;) {
      const ssize_t now = ::write(fd, chunk + written, static_cast<std::size_t>(count - written));
      if (now < 0 && errno == EINTR) continue;
      if (now < 0) {
        ::close(fd);
        throw std::system_error(errno, std::generic_category(), temporary.string());
      }
      written += now;
    }
  }
  // The result of close() is checked because some file systems report a failed write only here;
  // reading back without the check could yield a truncated Dockerfile.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), temporary.string());
  return readWhole(temporary);
}

// A rename, or a copy and a removal when the destination is on another
// file system.
// The builder's files belong to its sandbox's root; what the build leaves
// at a destination belongs to the user who built.
void moveFile(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    // Only a cross-device error leads to the copy; other failures are reported with both paths.
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, error);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from);
  }
  // A rename keeps the file's old owner, so ownership is set after either route. If this fails the
  // exception leaves the file already at its destination.
  if (::chown(to.c_str(), ::geteuid(), ::getegid()) != 0)
    throw fs::filesystem_error("chown", to, std::error_code(errno, std::generic_category()));
}

// Common settings of the dialing bar and the unpacking bar; each caller adds its own task settings
// before constructing the bar.
ProgressConfig::Parameters displayParameters() {
  ProgressConfig::Parameters parameters;
  parameters.terminal = 2;
  parameters.itemsName = "it";
  parameters.showSpinner = true;
  parameters.showDescription = true;
  parameters.showPercent = true;
  parameters.showSize = true;
  parameters.showSpeed = true;
  parameters.showTime = true;
  parameters.width = 120;
  parameters.clearOnFinish = true;
  return parameters;
}

// The output step: install each output on the host, then print the result.
void installOutputs(const std::vector<ContainerBuild::BuildExport>& exports,
                    const std::vector<std::string>& tags, const fs::path& exportDirectory,
                    ContainerLog::Logger& log, std::stop_token stop,
                    const ContainerPersistence::ContainerSystemConfig& config) {
  auto parameters = displayParameters();
  parameters.description = "Unpacking built image";
  parameters.itemsName = "entries";
  parameters.showTasks = exports.size() > 1;
  parameters.totalTasks = static_cast<std::int64_t>(exports.size());
  ProgressBar bar{ProgressConfig(parameters)};
  bar.start(0.04);
  // Cancellation is polled between steps: before an archive is loaded, before each image is
  // unpacked and before each tag. A load or unpack already under way is not given the token.
  const auto checkCancellation = [&stop] {
    if (stop.stop_requested()) throw VantrelExtras::CancellationError();
  };
  try {
    // Starts as the tags, one per line, and is replaced by the destination path when a tar or
    // local output is handled. With several outputs the last such path is what gets printed.
    std::string result;
    for (std::size_t i = 0; i < tags.size(); ++i) result += (i ? "\n" : "") + tags[i];
    TerminalProgress::ProgressTaskCoordinator coordinator;
    for (const auto& output : exports) {
      bar.addTasks(1, true);
      const auto task = coordinator.startTask();
      if (output.type == "oci") {
        checkCancellation();
        // The builder leaves every archive as out.tar in the build's folder;
        // an archive with a destination of its own is kept there.
        if (*output.destination != exportDirectory / "out.tar")
          moveFile(exportDirectory / "out.tar", *output.destination);
        const auto loaded = ContainerAPIClient::ClientImage::load(output.destination->string(), false);
        if (!loaded.rejectedMembers.empty()) {
          // Builds a quoted list for the log: members a and b give ["a", "b"].
          std::string paths = "[";
          for (std::size_t i = 0; i < loaded.rejectedMembers.size(); ++i)
            paths += (i ? ", \"" : "\"") + loaded.rejectedMembers[i] + "\"";
          log.error("archive contains invalid members", ContainerLog::Metadata{{"paths", paths + "]"}});
          throw VantrelError(Code::internalError, "failed to load archive");
        }
        for (const auto& image : loaded.images) {
          checkCancellation();
          image.unpack(std::nullopt,
                       TerminalProgress::ProgressTaskCoordinator::handler(
                           task, [&bar](std::vector<TerminalProgress::ProgressUpdateEvent> events) {
                             bar.handler(events);
                           }));
          for (const auto& tag : tags) {
            checkCancellation();
            // Stored under the name every other command looks it up by, as
            // `image tag` does: the tag's text alone names no registry.
            image.tag(ContainerAPIClient::ClientImage::normalizeReference(tag, config));
          }
        }
      } else if (output.type == "tar") {
        // A tar output is only moved to its destination; unlike an oci output it is not loaded
        // into the image store or tagged.
        moveFile(exportDirectory / "out.tar", *output.destination);
        result = output.destination->string();
      } else if (output.type == "local") {
        if (!fs::exists(exportDirectory / "local"))
          throw VantrelError(Code::invalidArgument, "expected local output not found");
        // Symbolic links are copied as links rather than followed. No overwrite option is given,
        // so a file that already exists at the destination makes the copy throw.
        fs::copy(exportDirectory / "local", *output.destination,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        result = output.destination->string();
      }
    }
    coordinator.finish();
    // The bar ends before the result is printed, so that the two do not mix on a terminal.
    bar.finish(false);
    std::printf("%s\n", result.c_str());
    std::fflush(stdout);
  } catch (...) {
    bar.finish(false);
    throw;
  }
}

}  // namespace

std::unique_ptr<ContainerBuild::Builder> Application::BuildCommand::connect(
    ContainerLog::Logger& logger, TerminalProgress::ProgressBar& bar,
    const ContainerPersistence::ContainerSystemConfig& config) const {
  const auto handler = [&bar](std::vector<TerminalProgress::ProgressUpdateEvent> events) {
    bar.handler(events);
  };
  // Used for the first start and for every retry. It is called outside the try block below, so a
  // failure to start ends connect() at once, whereas a failure to dial leads to another attempt.
  const auto startBuilder = [&] {
    BuilderStart::start(cpus, memory, logger, ssh == "default", dns.nameservers, dns.domain,
                        dns.searchDomains, dns.options, handler, config);
  };
  startBuilder();
  // Taken after the first start returns, so the time that start needs does not count towards the
  // 300 seconds. Later starts do count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  const ContainerAPIClient::ContainerClient client;
  for (;;) {
    try {
      const auto handle = client.dial(ContainerBuild::Builder::builderContainerId, vsockPort);
      // The socket gets a duplicate of the descriptor, because the handle closes its own on the
      // next line. The duplicate is close-on-exec from the moment it exists, so no child process
      // inherits it.
      VantrelOS::UniqueDescriptor socket(::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
      handle.close();
      auto builder = std::make_unique<ContainerBuild::Builder>(std::move(socket), &logger);
      // A successful dial alone does not show that the builder is ready; this request must succeed
      // before the connection is returned, and a throw here counts as a failed attempt.
      builder->info();
      return builder;
    } catch (...) {
      // A builder that does not answer yet is started again below.
    }
    // Checked after a failed attempt, so at least one attempt is made whatever the time.
    if (std::chrono::steady_clock::now() >= deadline)
      throw ArgumentParser::ValidationError("    Timeout waiting for connection to builder");
    // Starting the builder again reports its progress from the beginning, so the counters are
    // reset first.
    bar.setTasks(0, true);
    bar.setTotalTasks(3, true);
    startBuilder();
    // The wait never runs past the deadline: with 2 seconds left it lasts 2 and not 5, and one
    // last attempt follows.
    std::this_thread::sleep_until(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }
}

void Application::BuildCommand::run() {
  // Loaded outside the try block, so a configuration error keeps its own type and is not turned
  // into a BuildFailure.
  const auto config = loadContainerSystemConfig();
  auto logger = log();
  // These three live outside the try block so that the handler at the end can clean up; an empty
  // one means that step was not reached.
  std::optional<ProgressBar> dialBar;
  std::optional<fs::path> exportDirectory;
  std::shared_ptr<VantrelOS::Terminal> terminal;
  try {
    auto parameters = displayParameters();
    parameters.showTasks = true;
    parameters.showItems = true;
    dialBar.emplace(ProgressConfig(parameters));
    dialBar->start(0.04);
    dialBar->setDescription("Dialing builder");
    auto builder = connect(logger, *dialBar, config);

    std::vector<std::uint8_t> dockerfileBytes;
    std::optional<std::vector<std::uint8_t>> ignoreBytes;
    if (dockerfile == "-") {
      dockerfileBytes = dockerfileFromStandardInput();
    } else {
      dockerfileBytes = readWhole(dockerfile);
      // The ignore file is optional and sits beside the Dockerfile: for /src/Dockerfile it is
      // /src/Dockerfile.dockerignore. If it cannot be read, the build goes on without one.
      try {
        if (fs::exists(dockerfile + ".dockerignore")) ignoreBytes = readWhole(dockerfile + ".dockerignore");
      } catch (...) {
      }
    }
    // Applies equally to a Dockerfile from a path and from standard input, before any of it is
    // sent to the builder.
    if (dockerfileBytes.size() >= dockerfileSizeLimit)
      throw VantrelError(
          Code::invalidArgument,
          "Dockerfile size (" + std::to_string(dockerfileBytes.size()) +
              " bytes) exceeds the maximum allowed size of " + std::to_string(dockerfileSizeLimit) +
              " bytes. Larger build files are not supported; keep the Dockerfile under this size.");

    // Secret files are read only now; validate() recorded just their paths. A relative path is
    // resolved against the current directory, not the context directory.
    std::map<std::string, std::vector<std::uint8_t>> secretBytes;
    for (const auto& [id, value] : secrets) {
      if (const auto* data = std::get_if<SecretData>(&value))
        secretBytes[id] = data->bytes;
      else
        secretBytes[id] = readWhole(fs::absolute(std::get<SecretFile>(value).path));
    }

    // The reply supplies the application root, under which the folder shared with the builder is
    // made.
    const auto health = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(10));
    const std::string buildID = VantrelExtras::randomUUIDText();
    exportDirectory = makeBuildExportDirectory(health.appRoot, buildID);

    const auto tags = imageNames();
    // plain never opens a terminal. auto tries and carries on without one if that fails, while tty
    // treats the failure as an error.
    if (progress != ProgressType::plain) {
      try {
        terminal = std::make_shared<VantrelOS::Terminal>(2, true);
      } catch (...) {
        if (progress == ProgressType::tty) throw;
      }
    }
    std::vector<ContainerBuild::BuildExport> exports;
    for (const auto& value : output) {
      auto parsed = ContainerBuild::BuildExport::parse(value);
      // An output without a destination points at the archive's own place in the build's folder;
      // installOutputs compares against this same path and then skips the move for an oci output.
      if (!parsed.destination) parsed.destination = *exportDirectory / "out.tar";
      exports.push_back(std::move(parsed));
    }

    // The build and a watcher of the signals that end it, side by side.
    auto signals = VantrelOS::AsyncSignalHandler::create({SIGTERM, SIGINT, SIGUSR1, SIGUSR2});
    std::stop_source stopBuild;
    // Written by the watcher thread and read here only after join(), which is why it needs no
    // lock.
    std::optional<int> signalled;
    // Handles one signal and ends. The watcher is declared after the objects it refers to, so if a
    // later line throws, its destructor stops and joins the thread before they are destroyed.
    std::jthread watcher([&, sequence = signals->signals()](std::stop_token stop) mutable {
      if (auto number = sequence.next(stop)) {
        signalled = *number;
        stopBuild.request_stop();
      }
    });
    const auto platforms = platformSet(&logger);
    ContainerBuild::BuildConfig buildConfig;
    buildConfig.buildID = buildID;
    buildConfig.contentStore = std::make_shared<ContainerImagesServiceClient::RemoteContentStoreClient>();
    buildConfig.buildArgs = buildArg;
    buildConfig.secrets = secretBytes;
    buildConfig.ssh = ssh;
    buildConfig.contextDir = contextDir;
    buildConfig.dockerfile = dockerfileBytes;
    buildConfig.dockerignore = ignoreBytes;
    buildConfig.labels = label;
    buildConfig.noCache = noCache;
    buildConfig.platforms = platforms;
    buildConfig.terminal = terminal;
    buildConfig.tags = tags;
    buildConfig.target = target;
    buildConfig.quiet = quiet;
    buildConfig.exports = exports;
    buildConfig.cacheIn = cacheIn;
    buildConfig.cacheOut = cacheOut;
    buildConfig.pull = pull;
    buildConfig.containerSystemConfig = config;
    // The dialing bar has to end before the build starts writing its own progress.
    dialBar->finish(false);
    try {
      builder->build(buildConfig, stopBuild.get_token());
      installOutputs(exports, tags, *exportDirectory, logger, stopBuild.get_token(), config);
    } catch (...) {
      // The watcher must be joined before `signalled` is read. If a signal came, its message
      // replaces the failure it caused, for example "exiting on signal 2" for SIGINT.
      watcher.request_stop();
      signals->cancel();
      watcher.join();
      if (signalled) throw VantrelError(Code::interrupted, "exiting on signal " + std::to_string(*signalled));
      throw;
    }
    watcher.request_stop();
    signals->cancel();
    watcher.join();
    // A signal may arrive too late for a step to notice the stop request. The run still fails
    // then, even though outputs may already be installed.
    if (signalled) throw VantrelError(Code::interrupted, "exiting on signal " + std::to_string(*signalled));
  } catch (const std::exception& error) {
    if (terminal) terminal->tryReset();
    if (exportDirectory) {
      // A failed removal is ignored so that the original error is the one reported.
      std::error_code ignored;
      fs::remove_all(*exportDirectory, ignored);
    }
    if (dialBar) dialBar->finish(false);
    throw BuildFailure(error.what());
  }
  if (terminal) terminal->tryReset();
  std::error_code ignored;
  // An archive that was never given a destination disappears with this folder; its images have
  // been loaded into the image store by then.
  fs::remove_all(*exportDirectory, ignored);
  if (dialBar) dialBar->finish(false);
}

}  // namespace ContainerCommands
