/*
 * Finds installs by walking a preference list of roots, keeps those with an executable API server
 * and learns each version by running that server under a time limit. Answers, failed probes
 * included, stay in a process-wide cache behind one lock until it is cleared. The ordered list is
 * then reduced to one resolution, which ends up as the exported install root or as a message for
 * the user.
 */
#include "Tarnwick/Backend/ContainerBinary.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/LoggingConfig.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/Pipe.h"

namespace {

constexpr auto versionProbeLimit = std::chrono::seconds(5);
// A "--version" answer is one line; more is not looked at.
constexpr std::size_t versionOutputLimit = 64 * 1024;

bool isExecutableFile(const std::string& path) {
  std::error_code error;
  // With the error_code overload a missing or unreachable path gives false instead of an
  // exception.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Ends the probe's process group once the limit has passed, unless the probe
// is over before that.
class Watchdog {
 public:
  Watchdog(pid_t group, std::chrono::steady_clock::duration limit)
      : thread_([this, group, limit] {
          std::unique_lock lock(mutex_);
          // The wait gives false only when the time has run out and finished_ is still unset; a
          // spurious wake-up just waits on. The negative id addresses the whole process group.
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) ::kill(-group, SIGKILL);
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the mutex keeps the thread from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Being last also means that the mutex, the condition and the flag exist before the thread that
  // uses them starts.
  std::jthread thread_;  // last: joins before the members above go
};

}  // namespace

std::map<std::string, std::optional<PlatformVersion>>& ContainerBinary::versionCache() {
  static std::map<std::string, std::optional<PlatformVersion>> cache;
  return cache;
}

std::mutex& ContainerBinary::cacheLock() {
  static std::mutex lock;
  return lock;
}

void ContainerBinary::clearVersionCache() {
  std::lock_guard lock(cacheLock());
  versionCache().clear();
}

std::vector<ContainerBinary::Candidate> ContainerBinary::candidates() {
  using Source = ResolvedBinary::Source;
  std::vector<Candidate> result;
  if (auto configured = UserDefaults::string("containerInstallRoot"); configured && !configured->empty())
    result.push_back({*configured, Source::userConfigured});
  result.push_back({PlatformInstaller::managedRoot(), Source::managed});
  result.push_back({"/usr/local", Source::system});
  result.push_back({"/opt/homebrew/opt/container", Source::homebrew});
  result.push_back({"/usr/local/opt/container", Source::homebrew});
  result.push_back({(ApplicationPaths::resourceDirectory() / "vendor").string(), Source::bundled});
  return result;
}

std::vector<ResolvedBinary> ContainerBinary::installs() {
  return installs(candidates());
}

std::vector<ResolvedBinary> ContainerBinary::installs(const std::vector<Candidate>& candidates) {
  std::vector<ResolvedBinary> result;
  for (const auto& candidate : candidates) {
    ResolvedBinary binary(candidate.root, candidate.source, std::nullopt);
    if (!isExecutableFile(binary.apiserverPath)) continue;
    // When two candidates lead to the same API server path, the earlier one stays with its source,
    // so a root the user configured wins over a built-in one.
    bool seen = false;
    for (const auto& earlier : result) seen = seen || earlier.apiserverPath == binary.apiserverPath;
    if (seen) continue;
    binary.version = probeVersion(binary.apiserverPath);
    result.push_back(std::move(binary));
  }
  return result;
}

std::optional<PlatformVersion> ContainerBinary::probeVersion(const std::string& apiserverPath) {
  {
    std::lock_guard lock(cacheLock());
    if (const auto found = versionCache().find(apiserverPath); found != versionCache().end())
      return found->second;
  }
  // The lock is not held while the program runs, which can take seconds. Two threads may therefore
  // probe one path at the same time; both store their answer and the later one stands.
  auto version = readVersion(apiserverPath);
  std::lock_guard lock(cacheLock());
  versionCache()[apiserverPath] = version;
  return version;
}

std::optional<PlatformVersion> ContainerBinary::readVersion(const std::string& apiserverPath) {
  try {
    VantrelOS::Pipe output;
    output.setCloexec();
    VantrelOS::Command command(apiserverPath, {"--version"}, VantrelOS::Command::currentEnvironment());
    command.stdout = output.fileHandleForWriting();
    // Its own process group, so that the watchdog also ends what it started.
    command.attrs.setPGroup = true;
    command.start();
    // The parent's copy of the write end has to go, or the read loop below would never reach end
    // of file.
    output.fileHandleForWriting().close();

    std::string text;
    std::int32_t status = -1;
    {
      Watchdog watchdog(command.pid(), versionProbeLimit);
      for (;;) {
        const auto piece = output.fileHandleForReading().read(4096);
        if (piece.empty()) break;
        // Reading continues beyond the limit, with the bytes dropped, so that the probe does not
        // block on a full pipe. The size is tested before appending, so the text can pass 64 KiB
        // by at most 4095 bytes.
        if (text.size() < versionOutputLimit) text.append(piece.begin(), piece.end());
      }
      // Waiting inside the watchdog's scope keeps the limit in force for a probe that has closed
      // its output but not yet exited.
      status = command.wait();
    }
    if (status != 0) return std::nullopt;
    return PlatformVersion::parse(text);
  } catch (...) {
    // A probe that cannot be run leaves the version unknown, and the install stays in the list.
    return std::nullopt;
  }
}

ContainerBinary::Resolution ContainerBinary::choose(const std::vector<ResolvedBinary>& installs) {
  const auto& pinned = PlatformInstaller::pinned();
  // This pass is complete before the next begins, so an exact match at the end of the list beats a
  // merely compatible install at its start.
  for (const auto& install : installs)
    if (install.version == pinned) return Resolved{install};
  // With a pinned major version of 1 and installs of 0.9.0, unknown and 1.2.0, in that order, the
  // unknown one is chosen.
  for (const auto& install : installs)
    if (!install.version || install.version->major == pinned.major) return Resolved{install};
  if (!installs.empty()) return Incompatible{installs};
  return NotFound{};
}

std::string ContainerBinary::unavailableMessage(const Resolution& resolution) {
  if (std::holds_alternative<NotFound>(resolution))
    return std::string("container platform not found \u2014 install it from ") + releasesPage() +
           " or vendor it into the app";
  const auto* incompatible = std::get_if<Incompatible>(&resolution);
  if (!incompatible) return "";
  std::string list;
  for (const auto& install : incompatible->installs) {
    if (!list.empty()) list += ", ";
    list += "container " + (install.version ? install.version->description() : std::string("?")) + " at " +
            install.installRoot;
  }
  return list +
         " \u2014 Narvo speaks container 1.3.1 and can't drive that version. Install a matching platform: "
         "Narvo's welcome screen offers one click (no administrator rights), or run `Narvo platform "
         "install`. Your existing install is left alone.";
}

void ContainerBinary::bootstrapEnvironment() {
  bootstrapLogging();
  if (std::getenv("CONTAINER_INSTALL_ROOT")) return;
  const auto resolution = choose(installs());
  // Without a resolved install the variable stays unset and start-up goes on without an error.
  if (const auto* resolved = std::get_if<Resolved>(&resolution))
    ::setenv("CONTAINER_INSTALL_ROOT", resolved->binary.installRoot.c_str(), 1);
}

void ContainerBinary::bootstrapLogging() {
  LoggingConfig::bootstrap();
}
