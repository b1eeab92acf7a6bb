/*
 * Supplies the platform's way to the builder and the retry loop that runs on it. The loop reaches
 * the socket, the builder start, the clock and the wait only through the four function members, so
 * all of them must be set before connect is called.
 */
#include "Tarnwick/Build/BuilderConnection.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "ArgumentParser/Parsing.h"
#include "ContainerBuild/Builder.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "VantrelExtras/CancellationError.h"

namespace BuildService {

namespace {

constexpr std::uint32_t builderPort = 8088;

BuilderConnection::Duration bootTime() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void sleepUnlessStopped(BuilderConnection::Duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // wait_for returns the predicate's value, which is false here whether the time ran out or a stop
  // came in. The stop token is what tells the two apart.
  if (woken.wait_for(lock, stop, duration, [] { return false; }) || stop.stop_requested())
    throw VantrelExtras::CancellationError();
}

}  // namespace

BuilderConnection BuilderConnection::platform() {
  BuilderConnection connection;
  connection.dial = [] {
    const ContainerAPIClient::ContainerClient client;
    const auto handle = client.dial(ContainerBuild::Builder::builderContainerId, builderPort);
    // The duplicate has a lifetime of its own, apart from the handle's descriptor, and is closed
    // on exec so that child processes do not inherit it.
    VantrelOS::UniqueDescriptor socket(::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "builder socket");
    return socket;
  };
  connection.startBuilder = [] {
    auto command = ArgumentParser::parse<ContainerCommands::Application::BuilderStart>({});
    command.run();
  };
  connection.now = bootTime;
  connection.pause = sleepUnlessStopped;
  return connection;
}

std::unique_ptr<ContainerBuild::Builder> BuilderConnection::connect(const ProgressSink& progress,
                                                                    std::stop_token stop) const {
  const Duration giveUpAt = now() + deadline;
  bool started = false;
  for (;;) {
    try {
      // An open socket is not enough: a failing info() counts as a failed attempt just like a
      // failing dial.
      auto builder = std::make_unique<ContainerBuild::Builder>(dial(), &Backend::log());
      builder->info();
      return builder;
    } catch (...) {
      // A builder that does not answer yet is only a reason to try again.
    }
    // Checked after an attempt, so at least one is made. If attempts and the start took no time,
    // they would fall at 0, 5, 10 and so on, and the one at 300 seconds would be the last.
    if (now() >= giveUpAt) throw CLIError("build", "timed out waiting for the builder to start");
    if (!started) {
      progress("Starting builder… (pulls the BuildKit image on first use)");
      startBuilder();
    }
    pause(pauseBetweenAttempts, stop);
    started = true;
  }
}

}  // namespace BuildService
