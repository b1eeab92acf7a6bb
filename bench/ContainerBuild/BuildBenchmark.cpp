// `container build` of a small two-stage Dockerfile (a busybox base, a RUN
// and a COPY), timed as a user sees it (the whole command), side by side with
// `buildah build` run directly on the host against the same base image from
// the same registry on 127.0.0.1, with the settings the builder uses inside
// its container (chroot isolation, vfs storage, cached layers). Two cases,
// the pairs alternating: cold (--no-cache: every step runs) and cached (the
// same build again: every step comes from the cache). The base image is in
// both stores beforehand, and the builder is started beforehand: its start
// (loading and unpacking the builder image, booting its sandbox) is timed
// on its own. Prints the medians, the ratios (ours over buildah's) and the
// load average.
//
// As root, on a machine at rest (the runs default to 5):
//   build/bench/ContainerBuild/BuildBenchmark [runs]
// Everything runs in a network namespace of its own; buildah gets private
// storage, removed at the end like the platform's folders.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CommandTiming.h"
#include "PrivatePlatform.h"
#include "TestSupport.h"

namespace {

using benchsupport::container;
using benchsupport::expectSuccess;
using benchsupport::median;
using benchsupport::secondsOf;
using testsupport::CommandResult;

// The platform's folders, the buildah storage and the build context,
// private to this run.
struct Folders : benchsupport::PlatformFolders {
  testsupport::TemporaryDirectory buildah;
  testsupport::TemporaryDirectory context;
};

void stopPlatform(const Folders& folders) {
  container({"builder", "delete", "--force"});
  container({"system", "stop"});
  testsupport::stopPlatformJobs(folders.runtime.path());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  benchsupport::requireRootAndPrograms({"buildah", "skopeo"});
  const benchsupport::BusyboxRegistry registry;
  const std::string& image = registry.image();

  Folders folders;
  testsupport::writeFile(folders.context / "Dockerfile", "FROM " + image +
                                                             " AS first\n"
                                                             "RUN echo built > /file\n"
                                                             "FROM " +
                                                             image +
                                                             "\n"
                                                             "COPY --from=first /file /file\n"
                                                             "COPY data.txt /data.txt\n");
  testsupport::writeFile(folders.context / "data.txt", "data\n");
  testsupport::writeFile(folders.buildah / "policy.json",
                         R"({"default":[{"type":"insecureAcceptAnything"}]})");
  const std::vector<std::string> buildah{"buildah",
                                         "--root",
                                         (folders.buildah / "root").string(),
                                         "--runroot",
                                         (folders.buildah / "run").string(),
                                         "--storage-driver",
                                         "vfs"};
  const auto buildahCommand = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), buildah.begin(), buildah.end());
    return testsupport::runCommand(arguments);
  };

  expectSuccess(container({"system", "start", "--timeout", "5", "--disable-kernel-install"}), "system start");
  expectSuccess(container({"image", "pull", "--scheme", "http", "--progress", "none", image}), "image pull");
  expectSuccess(buildahCommand({"pull", "--quiet", "--tls-verify=false", "--signature-policy",
                                (folders.buildah / "policy.json").string(), image}),
                "buildah pull");
  const double builderStart = secondsOf([] {
    expectSuccess(container({"builder", "start"}), "builder start");
  });

  const auto ours = [&](bool cached) {
    std::vector<std::string> line{"build", "--progress", "plain", "-t", "bench-built"};
    if (!cached) line.push_back("--no-cache");
    line.push_back(folders.context.path().string());
    return container(line);
  };
  const auto theirs = [&](bool cached) {
    std::vector<std::string> line{
        "build",        "--quiet",    "--isolation",        "chroot",
        "--pull=never", "--layers",   "--signature-policy", (folders.buildah / "policy.json").string(),
        "-t",           "bench-built"};
    if (!cached) line.push_back("--no-cache");
    line.push_back(folders.context.path().string());
    return buildahCommand(line);
  };
  // One of each first: the base image reaches the builder's storage, and
  // neither side pays for a cold file cache in the timing.
  expectSuccess(ours(false), "container build");
  expectSuccess(theirs(false), "buildah build");

  for (const bool cached : {false, true}) {
    std::vector<double> command;
    std::vector<double> peer;
    for (int run = 0; run < runs; ++run) {
      command.push_back(secondsOf([&] { expectSuccess(ours(cached), "container build"); }));
      peer.push_back(secondsOf([&] { expectSuccess(theirs(cached), "buildah build"); }));
    }
    const char* what = cached ? "cached" : "cold (--no-cache)";
    std::printf("%s: container build median %.3f s, buildah build median %.3f s, ratio %.2f (%d runs)\n",
                what, median(command), median(peer), median(command) / median(peer), runs);
  }
  std::printf("builder start (once, not in the builds above): %.3f s\n", builderStart);
  std::printf("load average: %s", testsupport::readFile("/proc/loadavg").c_str());

  container({"image", "delete", "bench-built"});
  buildahCommand({"rmi", "--all", "--force"});
  stopPlatform(folders);
  return 0;
}
