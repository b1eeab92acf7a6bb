// A container's life through the facade, and the run form rebuilt from a
// listed container.
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/RecreatePrefill.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

// Copies just the parts of the listed configuration that the prefill takes as its source. A
// missing process, image or platform leaves its field as the source was constructed, so no
// optional is read while empty.
ContainerService::RecreateSource recreateSource(const Tarnwick::ContainerRecord& record) {
  ContainerService::RecreateSource source;
  const auto& configuration = record.configuration;
  if (const auto& process = configuration.initProcess)
    source.initProcess = ContainerService::RecreateSource::InitProcess{
        process->executable, process->arguments, process->environment};
  if (configuration.image) source.imageReference = configuration.image->reference;
  if (const auto& platform = configuration.platform)
    source.platform = ContainerService::RecreateSource::Platform{platform->os, platform->architecture};
  return source;
}

}  // namespace

// Runs, measures, stops, restarts and deletes one container. The statistics are read before the
// first stop, while it is known to be running, and the second stop shows that a restarted
// container can be stopped again.
void containerLifecycle() {
  const std::string name = "narvo-selftest";
  // A run killed half-way through this check left its container.
  deleteQuietly(name);
  probeRun(name, {"--env", "NARVO=1"}, {"--cpus", "1", "--memory", "256m"}, {"sleep", "120"});
  const auto record = findContainer(name);
  if (!record || !isRunning(*record)) fail("container not running after run");
  if (ContainerService::stats({name}).empty()) fail("no stats");
  ContainerService::stop(name, 5, std::nullopt);
  ContainerService::start(name, false);
  ContainerService::stop(name, 5, std::nullopt);
  ContainerService::delete_(name, true);
}

void recreatePrefill() {
  const std::string name = "narvo-recreate-test";
  deleteQuietly(name);
  probeRun(name, {"--env", "FOO=bar"}, {}, {"sleep", "99"});
  const auto record = findContainer(name);
  if (!record) fail("recreate-test container missing");
  const auto prefill = ContainerService::recreatePrefill(recreateSource(*record));
  // The prefill is already built, so the container can go before the comparisons, and a wrong
  // result does not leave it behind. A failed stop is ignored, but a failed deletion is not.
  ignoringErrors([&] { ContainerService::stop(name, 5, std::nullopt); });
  ContainerService::delete_(name, true);
  if (prefill.commandArgs != std::vector<std::string>{"sleep", "99"})
    fail("commandArgs reconstruction wrong: " + listText(prefill.commandArgs));
  // The match is exact: FOO=bar must be there, and a variable that came from the image, such as
  // PATH, would fail the check.
  if (prefill.customEnv != std::vector<std::string>{"FOO=bar"})
    fail("customEnv reconstruction wrong: " + listText(prefill.customEnv));
}

}  // namespace SelfTest::Checks
