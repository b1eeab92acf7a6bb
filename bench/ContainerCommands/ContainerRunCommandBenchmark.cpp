// `container run --rm <busybox> echo hi`, timed as a user sees it (the whole
// command, from start to exit), side by side with `podman run --rm --network
// none` of the same image from the same registry on 127.0.0.1. The pairs
// alternate; both images are pulled beforehand, outside the timing. Prints
// both medians, their ratio (the command's over podman's) and the load
// average, then where the command's time goes: the median of the client
// alone (`container list`), and, from a platform restarted at debug level,
// the medians of the timed steps that the command, the API server and the
// runtime service log ("timing <operation>/<step> <ms> ms") over runs
// without --rm, each followed by a timed `delete`, so that the runtime
// service's log can be read before the container goes.
//
// As root, on a machine at rest (the runs default to 15):
//   build/bench/ContainerCommands/ContainerRunCommandBenchmark [runs]
// Everything runs in a network namespace of its own; podman gets a private
// configuration (rlimits under this machine's hard limits, no network) and
// private storage, removed at the end like the platform's folders.
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CommandTiming.h"
#include "PrivatePlatform.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::container;
using benchsupport::expectSuccess;
using benchsupport::median;
using benchsupport::secondsOf;
using testsupport::CommandResult;

// The platform's folders, the podman storage and the services' logs, private
// to this run.
struct Folders : benchsupport::PlatformFolders {
  testsupport::TemporaryDirectory podman;
  testsupport::TemporaryDirectory logs;
};

// Boots out every job the platform started, and kills what is left.
void stopPlatform(const Folders& folders) {
  container({"system", "stop"});
  testsupport::stopPlatformJobs(folders.runtime.path());
}

std::string loadAverage() {
  return testsupport::readFile("/proc/loadavg");
}

// The timed steps found in logs, by name in the order first seen.
class StepTimes {
 public:
  void addFrom(const std::string& log) {
    static const RE2 line(R"(timing ([^\n/]+/[^\n]*?) ([0-9]+(?:\.[0-9]+)?) ms)");
    re2::StringPiece rest(log);
    std::string step;
    double milliseconds = 0;
    while (RE2::FindAndConsume(&rest, line, &step, &milliseconds)) {
      auto [found, added] = samples_.try_emplace(step);
      if (added) order_.push_back(step);
      found->second.push_back(milliseconds);
    }
  }
  void print(const char* title) const {
    std::printf("%s\n", title);
    for (const auto& step : order_) {
      const auto& values = samples_.at(step);
      std::printf("  %-55s %8.1f ms (%zu)\n", step.c_str(), median(values), values.size());
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> samples_;
};

// The runtime service's log of container `id`, in its folder of the container store.
std::string runtimeLog(const fs::path& data, const std::string& id) {
  const fs::path log = data / "com.veduv.container" / "containers" / id / "runtime.log";
  std::error_code error;
  return fs::exists(log, error) ? testsupport::readFile(log) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  benchsupport::requireRootAndPrograms({"podman", "skopeo"});
  const benchsupport::BusyboxRegistry registry;
  const std::string& image = registry.image();

  Folders folders;
  testsupport::writeFile(folders.podman / "containers.conf",
                         "[containers]\n"
                         "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
                         "netns = \"none\"\n");
  ::setenv("CONTAINERS_CONF", (folders.podman / "containers.conf").c_str(), 1);
  const std::vector<std::string> podman{"podman", "--root", (folders.podman / "root").string(), "--runroot",
                                        (folders.podman / "run").string()};
  const auto podmanCommand = [&podman](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), podman.begin(), podman.end());
    return testsupport::runCommand(arguments);
  };

  expectSuccess(container({"system", "start", "--timeout", "30", "--disable-kernel-install"}),
                "system start");
  expectSuccess(container({"image", "pull", "--scheme", "http", "--progress", "none", image}), "image pull");
  expectSuccess(podmanCommand({"pull", "--quiet", "--tls-verify=false", image}), "podman pull");
  const std::vector<std::string> ours{"run",  "--rm", "--network", "none", "--scheme",
                                      "http", image,  "echo",      "hi"};
  const std::vector<std::string> theirs{"run", "--rm", "--network", "none", image, "echo", "hi"};
  // One of each first, so that neither pays for a cold cache in the timing.
  expectSuccess(container(ours), "container run");
  expectSuccess(podmanCommand(theirs), "podman run");

  std::vector<double> command;
  std::vector<double> peer;
  for (int run = 0; run < runs; ++run) {
    CommandResult ran;
    command.push_back(secondsOf([&] { ran = container(ours); }));
    if (expectSuccess(ran, "container run").standardOutput != "hi\n") {
      std::fprintf(stderr, "container run printed %s\n", ran.standardOutput.c_str());
      return 1;
    }
    peer.push_back(secondsOf([&] { ran = podmanCommand(theirs); }));
    expectSuccess(ran, "podman run");
  }
  const double ourMedian = median(command);
  const double peerMedian = median(peer);
  std::printf("container run --rm: median %.3f s of %d\n", ourMedian, runs);
  std::printf("podman run --rm:    median %.3f s of %d\n", peerMedian, runs);
  std::printf("ratio (container / podman): %.2f\n", ourMedian / peerMedian);
  std::printf("load average: %s", loadAverage().c_str());

  // Where the time goes, step by step.
  std::vector<double> client;
  for (int run = 0; run < std::max(5, runs / 3); ++run)
    client.push_back(secondsOf([] { expectSuccess(container({"list"}), "list"); }));
  std::printf("client and one request (list): %.3f s\n", median(client));

  // The services log their steps at debug level only, into a folder of our own.
  container({"system", "stop"});
  ::setenv("CONTAINER_LOG_ROOT", folders.logs.path().c_str(), 1);
  expectSuccess(container({"system", "start", "--debug", "--timeout", "30", "--disable-kernel-install"}),
                "system start --debug");
  StepTimes commandSteps;
  StepTimes runtimeService;
  std::vector<double> whole;
  std::vector<double> remove;
  for (int run = 0; run < std::max(5, runs / 3); ++run) {
    const std::string id = "bench-" + std::to_string(run);
    CommandResult ran;
    whole.push_back(secondsOf([&] {
      ran = container(
          {"run", "--debug", "--name", id, "--network", "none", "--scheme", "http", image, "echo", "hi"});
    }));
    commandSteps.addFrom(expectSuccess(ran, "container run --debug").standardError);
    runtimeService.addFrom(runtimeLog(folders.data.path(), id));
    remove.push_back(secondsOf([&] { expectSuccess(container({"delete", id}), "delete"); }));
  }
  StepTimes apiServer;
  apiServer.addFrom(testsupport::readFile(folders.logs / "container-apiserver.log"));
  std::printf("container run without --rm, at debug level: %.3f s; delete: %.3f s\n", median(whole),
              median(remove));
  commandSteps.print("the command:");
  apiServer.print("the API server:");
  runtimeService.print("the runtime service:");

  podmanCommand({"rm", "--all", "--force"});
  podmanCommand({"rmi", "--all", "--force"});
  stopPlatform(folders);
  return 0;
}
