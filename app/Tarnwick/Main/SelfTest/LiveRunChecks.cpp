// Containers started the way `narvo run` starts them: routed options, a
// one-shot --rm run, the container-id file, the retained exit code, and the
// image-presence test.
#include <future>
#include <thread>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeExitCodes.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"
#include "Tarnwick/Main/SelfTest/RunMode.h"

namespace SelfTest::Checks {

namespace {

// How long check 13 waits for the container's exit code: its command ends
// at once, so only a platform that lost the process takes this long.
constexpr auto exitCodeLimit = std::chrono::seconds(60);

// The separator is empty for index 0 and ", " after that, so two ports give "[a, b]" and an empty
// list gives "[]".
std::string portsText(const std::vector<Tarnwick::PublishedPort>& ports) {
  std::string text = "[";
  for (std::size_t index = 0; index < ports.size(); ++index)
    text += (index ? ", " : "") + ports[index].display();
  return text + "]";
}

// The exit code kept for the container, waited for at most `limit`; none
// when nothing is kept or the wait runs out.
std::optional<std::int32_t> retainedExitCode(const std::string& id, std::chrono::seconds limit) {
  // The promise is shared with the thread because this function may return at the limit while the
  // thread is still waiting; a promise on this stack frame would be gone by the time set_value
  // runs.
  auto answer = std::make_shared<std::promise<std::optional<std::int32_t>>>();
  auto future = answer->get_future();
  // The wait cannot be interrupted; a thread that outlives the limit ends
  // with the container or the process.
  std::thread([answer, id] { answer->set_value(ComposeExitCodes::shared().exitCode(id)); }).detach();
  // A future taken from a promise does not block in its destructor, unlike one from std::async, so
  // this return really ends the wait.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

// Two runs in one check: a long-lived container whose record must show the routed options, then a
// one-shot one that has to vanish by itself.
void liveRun() {
  const std::string name = "narvo-selftest-run";
  // The name is the same on every run, so a container left by an earlier run has to go before the
  // name can be used again.
  deleteQuietly(name);
  Deferred deferred;
  // Armed before the container is started, so that a run failing halfway is covered too.
  deferred.arm([name] { deleteLater(name); });
  RunMode::run({"--name", name, "--env", "FOO=bar", "--publish", "18080:80", "--label", "team=narvo",
                "alpine:latest", "sleep", "120"});
  const auto record = findContainer(name);
  if (!record || !isRunning(*record)) fail("run: container not running after run");
  const auto& configuration = record->configuration;
  const auto environment = configuration.initProcess
                               ? configuration.initProcess->environment.value_or(std::vector<std::string>{})
                               : std::vector<std::string>{};
  // The list is searched, not compared as a whole, because an image may bring variables of its
  // own, such as PATH.
  if (std::find(environment.begin(), environment.end(), "FOO=bar") == environment.end())
    fail("run: --env not applied: " + listText(environment));
  const auto labels = configuration.labels.value_or(std::map<std::string, std::string>{});
  if (const auto team = labels.find("team"); team == labels.end() || team->second != "narvo")
    fail("run: --label not applied: " + mapText(labels));
  const auto ports = configuration.publishedPorts.value_or(std::vector<Tarnwick::PublishedPort>{});
  // "18080:80" reads host port first, container port second. The empty test comes first because
  // front() on an empty list is undefined.
  if (ports.empty() || ports.front().hostPort != 18080 || ports.front().containerPort != 80)
    fail("run: --publish not applied: " + portsText(ports));
  // Errors are not ignored here, so a forced delete that throws fails the check.
  ContainerService::delete_(name, true);

  const std::string oneShot = "narvo-selftest-run-rm";
  deleteQuietly(oneShot);
  RunMode::run({"--name", oneShot, "--rm", "alpine:latest", "true"});
  // Looks up to 30 times, one second apart, since the removal follows the exit with some delay.
  // The first look that finds nothing returns, which passes the whole check.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (!findContainer(oneShot)) return;
    pause(std::chrono::seconds(1));
  }
  // The armed clean-up names only the first container, so this one is deleted by hand before fail
  // ends the check.
  deleteQuietly(oneShot);
  fail("run: --rm container still present 30s after a one-shot exit");
}

void cidfile() {
  const std::string first = "narvo-selftest-cidfile";
  const std::string second = "narvo-selftest-cidfile-2";
  deleteQuietly(first);
  Deferred deferred;
  deferred.arm([first] { deleteLater(first); });
  // The random part gives a path that does not exist yet; the first run needs that, because an
  // existing file is refused.
  const auto path = temporaryDirectory() / ("narvo-selftest-" + uuidText() + ".cid");
  deferred.arm([path] { std::filesystem::remove(path); });

  const auto resolved =
      RunMode::run({"--name", first, "--cidfile", path.string(), "alpine:latest", "sleep", "60"});
  if (resolved != first) fail("resolved name mismatch: " + resolved);
  // An unreadable file gives no text, which never equals the name; the message then shows nil.
  if (readText(path) != first) fail("cidfile content wrong: " + optionalText(readText(path)));
  // Only the container goes; its id file stays on disk and is what the second run has to trip
  // over.
  ContainerService::delete_(first, true);

  deleteQuietly(second);
  deferred.arm([second] { deleteLater(second); });
  bool refused = false;
  try {
    RunMode::run({"--name", second, "--cidfile", path.string(), "alpine:latest", "true"});
  } catch (const CLIError& error) {
    // Only a message about the container ID file counts as the refusal. Another CLIError is
    // rethrown and becomes the text of the FAIL line.
    if (error.message.find("container ID file") == std::string::npos) throw;
    refused = true;
  }
  if (!refused) fail("run should have refused an already-existing cidfile");
  if (findContainer(second)) fail("cidfile refusal happened after create \u2014 container exists anyway");
}

// Shares its name with the helper above; the call below passes two arguments and so picks the
// helper.
void retainedExitCode() {
  const std::string name = "narvo-selftest-exitcode";
  deleteQuietly(name);
  Deferred deferred;
  deferred.arm([name] { deleteLater(name); });
  // The trailing true asks for the exit code to be kept, which is off by default. 7 cannot be
  // mistaken for the 0 of a normal exit.
  RunMode::run({"--name", name, "alpine:latest", "sh", "-c", "exit 7"}, true);
  const auto code = retainedExitCode(name, exitCodeLimit);
  // An empty optional never equals 7, so a wait that ran out fails here as well and is shown as
  // nil.
  if (code != 7) fail("retained exit code wrong: " + (code ? std::to_string(*code) : std::string("nil")));
  ContainerService::delete_(name, true);
}

void imageExists() {
  // Set only when the call returns. The verdict is given after the try block, because a fail
  // inside it would be swallowed by the catch-all.
  bool answered = false;
  try {
    ContainerService::imageExists("alpine:latest", {"--platform", "not-a-real-platform"});
    answered = true;
  } catch (...) {
  }
  if (answered) fail("imageExists should have rethrown the bad --platform value, not returned a bool");
  if (ContainerService::imageExists("narvo-selftest-does-not-exist:latest", {}))
    fail("imageExists should be false for a nonexistent reference");
  if (!ContainerService::imageExists("alpine:latest", {}))
    fail("imageExists should be true for a present reference");
}

}  // namespace SelfTest::Checks
