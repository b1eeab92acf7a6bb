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
#include <stdexcept>
#include <string>
#include <vector>

#include "BusyboxImage.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::CommandResult;

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

CommandResult expectSuccess(CommandResult result, const char* what) {
  if (result.exitStatus == 0) return result;
  std::fprintf(stderr, "%s failed (%d):\n%s%s", what, result.exitStatus, result.standardOutput.c_str(),
               result.standardError.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

CommandResult container(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
  return testsupport::runCommand(arguments);
}

// A directory of its own with a short path, as a runtime directory must be:
// a container's service socket, named after its 36-character id, lives there.
class ShortDirectory {
 public:
  ShortDirectory() {
    std::string pattern = "/tmp/nb-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ShortDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ShortDirectory(const ShortDirectory&) = delete;
  ShortDirectory& operator=(const ShortDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The platform's folders and the podman storage, private to this run.
struct Folders {
  ShortDirectory runtime;
  testsupport::TemporaryDirectory data;
  testsupport::TemporaryDirectory config;
  testsupport::TemporaryDirectory podman;
  testsupport::TemporaryDirectory logs;
};

// Boots out every job the platform started, and kills what is left.
void stopPlatform(const Folders& folders) {
  container({"system", "stop"});
  std::error_code error;
  const std::string domain = "user/" + std::to_string(::getuid());
  for (const auto& entry : fs::directory_iterator(folders.runtime.path() / "launchd" / "jobs", error))
    testsupport::runCommand({LAUNCHCTL_PATH, "bootout", domain + "/" + entry.path().filename().string()});
}

std::string loadAverage() {
  return testsupport::readFile("/proc/loadavg");
}

// The timed steps found in logs, by name in the order first seen.
class StepTimes {
 public:
  void addFrom(const std::string& log) {
    static const RE2 line(R"(timing (\S+/[^\n]*?) ([0-9]+(?:\.[0-9]+)?) ms)");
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

// The runtime service's log of container `id`, wherever the data folder keeps it.
std::string runtimeLog(const fs::path& data, const std::string& id) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(data, error))
    if (entry.path().filename() == "runtime.log" && entry.path().parent_path().filename() == id)
      return testsupport::readFile(entry.path());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  if (!testsupport::isRoot() || !testsupport::haveProgram("podman") || !testsupport::haveProgram("skopeo")) {
    std::fprintf(stderr, "needs root, podman and skopeo\n");
    return 1;
  }
  if (const auto reason = testsupport::busyboxImageUnavailable()) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  testsupport::enterPrivateNetworkNamespace();
  testsupport::RegistryFixture::Options options;
  options.tls = false;
  testsupport::RegistryFixture registry(options);
  const std::string image = registry.hostAndPort() + "/bench/busybox:v1";
  expectSuccess(testsupport::runCommand({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                         "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                         "docker://" + image}),
                "skopeo copy");

  Folders folders;
  ::setenv("XDG_RUNTIME_DIR", folders.runtime.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", folders.data.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", folders.config.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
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

  expectSuccess(container({"system", "start", "--timeout", "5", "--disable-kernel-install"}), "system start");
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
  expectSuccess(container({"system", "start", "--debug", "--timeout", "5", "--disable-kernel-install"}),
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
