// Services find each other by name, also after a bring-up of one selected
// service recreated its container.
#include <sstream>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

// Nothing links admin to the other two services, so a selection of migrator with its dependencies
// takes in db and leaves admin out. The long sleeps keep the containers running while commands are
// executed in them.
const char* const project =
    "name: narvo-selftest-hosts\nservices:\n  db:\n    image: alpine:latest\n    command: [\"sleep\", "
    "\"600\"]\n  "
    "migrator:\n    image: alpine:latest\n    command: [\"sleep\", \"600\"]\n    depends_on: [db]\n  "
    "admin:\n    "
    "image: alpine:latest\n    command: [\"sleep\", \"600\"]";
// These names are the fixture's project name, a dash and the service name. They must change
// together with the fixture, because cleanup deletes by them.
const std::string dbContainer = "narvo-selftest-hosts-db";
const std::string migratorContainer = "narvo-selftest-hosts-migrator";
const std::string adminContainer = "narvo-selftest-hosts-admin";

void cleanup() {
  for (const auto* name : {&dbContainer, &migratorContainer, &adminContainer}) deleteQuietly(*name);
}

Tarnwick::ContainerRecord record(const std::string& name) {
  auto found = findContainer(name);
  // A return from fail would lead straight to reading an empty optional, so this relies on fail
  // leaving the function.
  if (!found) fail(name + " missing");
  return std::move(*found);
}

std::string ip(const std::string& name) {
  const auto address = record(name).primaryIPv4();
  if (!address) fail(name + " has no IPv4");
  return *address;
}

// The address column of the first answer of "getent hosts <name>" in the
// container.
std::string resolved(const std::string& name, const std::string& container) {
  // getent prints the address as the first word of a line and exits non-zero for an unknown name.
  // The condition below also rejects a zero exit with no output.
  const auto result = ContainerService::exec(container, {"getent", "hosts", name}, std::nullopt, false);
  std::istringstream words(result.stdoutString());
  std::string first;
  if (result.exitCode != 0 || !(words >> first))
    fail("getent hosts " + name + " in " + container + " failed (exit " + std::to_string(result.exitCode) +
         "): " + result.stderr_);
  return first;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) result.push_back(line);
  return result;
}

Compose::UpResult up(const Compose::Plan& plan) {
  return Compose::up(plan, {}, {}, {}, [](const Compose::StepKind&, bool) {});
}

}  // namespace

void composeHosts() {
  // Containers left by an aborted run would hold the same names, so they go before the first up.
  cleanup();
  const auto plan = Compose::parse(project, "ignored", std::nullopt, {});
  Deferred deferred;
  deferred.arm(cleanup);

  if (const auto first = up(plan); !first.warnings.empty())
    fail("hosts sync warned on alpine: " + listText(first.warnings));
  // These addresses are the baseline for the later comparisons; db and admin must keep theirs
  // through the second up.
  const auto db = ip(dbContainer);
  const auto migrator = ip(migratorContainer);
  const auto admin = ip(adminContainer);
  // Only the first lookup follows depends_on. The other two go against it or between unrelated
  // services, so entries written just for dependencies would not pass.
  if (resolved("db", migratorContainer) != db || resolved("migrator", dbContainer) != migrator ||
      resolved("admin", dbContainer) != admin)
    fail("service names not cross-resolved after up");

  // A recreated container would have the same name, so the creation date is what tells the old db
  // from a new one.
  const auto dbCreated = record(dbContainer).configuration.creationDate;
  // With its container gone, migrator has to be created anew by the selected up, while db is still
  // running and should be left as it is.
  ContainerService::delete_(migratorContainer, true);
  up(plan.selecting({"migrator"}, {}, true));
  if (record(dbContainer).configuration.creationDate != dbCreated)
    fail("selected up recreated the running db");
  // The new container may have got another address, so it is read again instead of reusing the
  // first one.
  const auto migrator2 = ip(migratorContainer);
  if (resolved("migrator", dbContainer) != migrator2 || resolved("db", migratorContainer) != db)
    fail("hosts not re-synced after selected up");
  // The selected plan does not contain admin. Its entry must still be in db, be written into the
  // new migrator container, and admin itself must learn migrator's new address.
  if (resolved("admin", dbContainer) != admin || resolved("migrator", adminContainer) != migrator2 ||
      resolved("admin", migratorContainer) != admin)
    fail("unselected service's hosts entries lost after selected up");

  // A lookup returns just the first answer, which could hide a stale second line, so the file
  // itself is read and the marked migrator lines are counted.
  const auto hosts = ContainerService::exec(dbContainer, {"cat", "/etc/hosts"}, std::nullopt, false);
  std::vector<std::string> managed;
  for (const auto& line : lines(hosts.stdoutString()))
    if (line.ends_with("# narvo-compose") && line.find(" migrator ") != std::string::npos)
      managed.push_back(line);
  if (managed.size() != 1 || !managed.front().starts_with(migrator2 + " "))
    fail("managed migrator lines in db wrong: " + listText(managed));
}

}  // namespace SelfTest::Checks
