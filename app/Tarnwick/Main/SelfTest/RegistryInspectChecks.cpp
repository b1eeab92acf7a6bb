// Registry logins, deep links, raw inspection and filesystem export.
#include <cstdlib>

#include "Tarnwick/AppState/AppState.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/RunMode.h"
#include "Tarnwick/Registry/RegistryService.h"

namespace SelfTest::Checks {

namespace {

// The public registry the check tries to log in to; NARVO_SELFTEST_REGISTRY
// names another one (tests point it at a registry of their own).
std::string loginRegistry() {
  // A variable that is set but empty counts as unset, so both cases give docker.io.
  const char* configured = std::getenv("NARVO_SELFTEST_REGISTRY");
  return configured && *configured ? configured : "docker.io";
}

}  // namespace

void registryLogin() {
  // Only has to return without throwing; the list itself is not looked at.
  RegistryService::listLogins();
  try {
    // The random part makes sure that the password fits no account.
    RegistryService::login(loginRegistry(), "narvo-selftest-nouser", "plainly-wrongcreds-" + uuidText());
  } catch (const CLIError& error) {
    // The expected failure is recognised by the command it carries, not by its wording, which
    // depends on the registry. A CLIError from another command is passed on.
    if (error.command.starts_with("registry login")) return;
    throw;
  }
  fail("bad credentials were accepted");
}

void deepLink() {
  const std::tuple<std::string, std::string, std::string> accepted[] = {
      {"narvo://container/web-app", "web-app", "container deep link not parsed"},
      {"narvo://containers/my-app", "my-app", "plural host not accepted"},
      {"narvo://container/a%2Fb", "a/b", "percent-encoding not decoded"},
  };
  // A link that is not recognised gives no id, which is unequal to any expected one and so fails
  // here too.
  for (const auto& [link, id, message] : accepted)
    if (AppState::containerID(link) != id) fail(message);
  // In turn: an empty id, another host, another scheme, and no host at all.
  for (const std::string link : {"narvo://container/", "narvo://image/x", "https://container/x", "narvo://"})
    if (AppState::containerID(link)) fail("unexpected deep-link match: " + link);
}

void inspectContainer() {
  const auto containers = ContainerService::listContainers();
  // Without a container there is nothing to inspect, and the check passes.
  if (containers.empty()) return;
  // Searches with the quotes, so that the JSON key is found and not just the letters somewhere in
  // a value.
  if (ContainerService::inspectRaw("container", containers.front().id).find("\"id\"") == std::string::npos)
    fail("bad inspect output");
}

void exportContainer() {
  const std::string name = "narvo-selftest-export";
  deleteQuietly(name);
  Deferred deferred;
  deferred.arm([name] { deleteLater(name); });
  RunMode::run({"--name", name, "--detach", "alpine:latest", "sleep", "60"});
  const auto archive = temporaryDirectory() / ("narvo-selftest-export-" + uuidText() + ".tar");
  // Armed before the export, so an archive left half written is removed as well.
  deferred.arm([archive] { std::filesystem::remove(archive); });
  ContainerService::exportContainer(name, archive);
  std::error_code error;
  auto size = std::filesystem::file_size(archive, error);
  // On an error file_size returns the largest possible value, which would pass the size test; 0
  // makes a missing archive fail it.
  if (error) size = 0;
  // 100000 bytes still fail and 100001 pass, so an empty or nearly empty archive is caught.
  if (size <= 100000) fail("exported tar too small (" + std::to_string(size) + " bytes)");
  ContainerService::delete_(name, true);
}

}  // namespace SelfTest::Checks
