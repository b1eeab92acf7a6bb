// One container's whole life, as a caller of the container manager sees
// it: from ContainerManager.create of a stored busybox image (root
// filesystem unpacked, writable layer formatted) through create, start of
// `echo hi` as the init process, its output, wait, stop and delete. Against
// `runc run` of the same root filesystem unpacked as a bundle, timed around
// the whole runc process. The runs alternate; the medians of 15 each and
// their ratio (ours over runc's) are printed. Run as root:
//   build/bench/Vantrel/ContainerCycleBenchmark [runs]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AgentGuest.h"
#include "BusyboxImage.h"
#include "CollectingWriter.h"
#include "SandboxFixture.h"
#include "TestSupport.h"
#include "Vantrel/ContainerManager/ContainerManager.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/InitImage.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelOCI/Platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// Milliseconds of each phase of the last cycle: the files (unpack and
// format), the VM with its guest set up, the process to its exit, stop, delete.
struct Phases {
  std::vector<double> files, boot, run, stop, remove;
};

double since(Clock::time_point& mark) {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return elapsed;
}

double managerCycle(Vantrel::ContainerManager& manager, const std::string& id, Phases& phases) {
  const auto started = Clock::now();
  auto mark = started;
  auto output = std::make_shared<testsupport::CollectingWriter>();
  auto container = manager.create(id, testsupport::busyboxReference, 64ull << 20, 64ull << 20, false, false,
                                  {}, [&](Vantrel::LinuxContainer::Configuration& config) {
                                    config.process.arguments = {"echo", "hi"};
                                    config.process.stdout = output;
                                    config.cpus = 1;
                                    config.memoryInBytes = 256ull << 20;
                                  });
  phases.files.push_back(since(mark));
  container->create();
  phases.boot.push_back(since(mark));
  container->start();
  const auto status = container->wait(30);
  if (status.exitCode != 0 || output->text() != "hi\n")
    fail("the container said '" + output->text() + "', status " + std::to_string(status.exitCode));
  phases.run.push_back(since(mark));
  container->stop();
  container.reset();
  phases.stop.push_back(since(mark));
  manager.delete_(id);
  phases.remove.push_back(since(mark));
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double runcCycle(const fs::path& bundle, const std::string& id) {
  const auto started = Clock::now();
  const auto result = testsupport::runCommand({"runc", "run", "--bundle", bundle.string(), id});
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (result.exitStatus != 0 || result.standardOutput != "hi\n")
    fail("runc said '" + result.standardOutput + "' / '" + result.standardError + "'");
  return elapsed;
}

// The busybox image unpacked by umoci, its process `echo hi` without a terminal.
fs::path runcBundle(const fs::path& directory) {
  const auto bundle = directory / "bundle";
  const auto layout = testsupport::busyboxImageLayout();
  const auto unpacked = testsupport::runCommand(
      {"umoci", "unpack", "--image", layout.string() + ":" + "latest", bundle.string()});
  if (unpacked.exitStatus != 0) fail("umoci unpack: " + unpacked.standardError);
  auto config = nlohmann::json::parse(testsupport::readFile(bundle / "config.json"));
  config["process"]["args"] = {"echo", "hi"};
  config["process"]["terminal"] = false;
  testsupport::writeFile(bundle / "config.json", config.dump());
  return bundle;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = testsupport::sandboxesUnavailable()) fail("cannot run: " + *reason);
  if (auto reason = testsupport::busyboxImageUnavailable()) fail("cannot run: " + *reason);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  testsupport::enterPrivateNetworkNamespace();

  testsupport::SandboxFixture fixture;
  auto store = std::make_shared<Vantrel::ImageStore>(fixture.root() / "store");
  const auto staging = fixture.root() / "init-staging";
  agenttests::stageAgentInitFilesystem(staging);
  const auto archive = fixture.root() / "init.tar.gz";
  testsupport::runExpectingSuccess({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
  Vantrel::InitImage::create("narvo.bench/init:latest", archive, VantrelOCI::Platform::current(), {}, *store,
                             *store->contentStore());
  testsupport::storeBusyboxImage(*store);
  Vantrel::ContainerManager manager(
      Vantrel::Kernel(fixture.kernel(), Vantrel::SystemPlatform::current(),
                      Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {})),
      "narvo.bench/init:latest", store);
  const auto bundle = runcBundle(fixture.root());

  // One untimed run of each warms the caches.
  Phases phases;
  managerCycle(manager, "warm", phases);
  phases = {};
  runcCycle(bundle, "narvo-bench-warm");
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(managerCycle(manager, "run" + std::to_string(i), phases));
    theirs.push_back(runcCycle(bundle, "narvo-bench-" + std::to_string(i)));
  }
  const double ourMedian = median(ours);
  const double theirMedian = median(theirs);
  std::printf("runs: %d each, alternating\n", runs);
  std::printf("ContainerManager create -> echo hi -> stop -> delete: median %.1f ms\n", ourMedian);
  std::printf("runc run of the same root filesystem:              median %.1f ms\n", theirMedian);
  std::printf("ratio (ours / runc): %.2f\n", ourMedian / theirMedian);
  std::printf(
      "our phases, medians in ms: files %.1f, boot and guest set-up %.1f, start to exit %.1f, stop %.1f, "
      "delete %.1f\n",
      median(phases.files), median(phases.boot), median(phases.run), median(phases.stop),
      median(phases.remove));
  const auto left = fixture.leftoversAfterWaiting();
  for (const auto& leftover : left) std::cerr << "left behind: " << leftover << "\n";
  return left.empty() ? 0 : 1;
}
