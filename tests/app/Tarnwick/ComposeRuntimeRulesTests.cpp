// The rules the compose run-time operations share, and the hosts-file script
// run by a real shell over a real file.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "Tarnwick/Compose/ComposeBuild.h"
#include "Tarnwick/Compose/ComposeRuntimeRules.h"
#include "TestSupport.h"

namespace composeruntimerulestests {

Compose::ServicePlan serviceWithGrace(std::optional<double> grace) {
  Compose::ServicePlan service;
  service.service = "web";
  service.name = "shop-web";
  service.stopGracePeriod = grace;
  return service;
}

// Takes an optional so that a record with no labels at all can be told from one with an empty map.
Tarnwick::ContainerRecord recordWithLabels(std::optional<std::map<std::string, std::string>> labels) {
  Tarnwick::ContainerRecord record;
  record.id = "shop-web";
  record.configuration.labels = std::move(labels);
  return record;
}

// Without a value the grace period is 5 seconds, and 100000 is capped at 86400, one day. 2.5 gives
// 3, where rounding halves to even would give 2, and 0.4 rounds down to 0, which is allowed.
TEST(ComposeRuntimeRules, GracePeriodDefaultsCapsAndRoundsHalvesAway) {
  const std::vector<std::pair<std::optional<double>, std::int32_t>> cases = {
      {std::nullopt, 5}, {90, 90}, {100000, 86400}, {2.5, 3}, {0.4, 0}, {0, 0}};
  for (const auto& [grace, seconds] : cases)
    EXPECT_EQ(Compose::gracePeriodSeconds(serviceWithGrace(grace)), seconds) << grace.value_or(-1);
}

// The value must match exactly: "shop2" merely begins with the project name and "Shop" differs in
// case. A missing label or missing label map means not owned.
TEST(ComposeRuntimeRules, OnlyTheProjectsOwnLabelValueMakesAContainerOwned) {
  EXPECT_TRUE(Compose::ownedBy(recordWithLabels({{{"com.narvo.compose.project", "shop"}}}), "shop"));
  EXPECT_FALSE(Compose::ownedBy(recordWithLabels({{{"com.narvo.compose.project", "shop2"}}}), "shop"));
  EXPECT_FALSE(Compose::ownedBy(recordWithLabels({{{"com.narvo.compose.project", "Shop"}}}), "shop"));
  EXPECT_FALSE(Compose::ownedBy(recordWithLabels(std::map<std::string, std::string>{}), "shop"));
  EXPECT_FALSE(Compose::ownedBy(recordWithLabels(std::nullopt), "shop"));
}

TEST(ComposeRuntimeRules, AChangedServiceNoLongerMatchesTheContainerMadeFromIt) {
  Compose::ServicePlan service = serviceWithGrace(std::nullopt);
  service.image = "busybox";
  service.commandArgs = {"sleep", "60"};
  // The record carries the digest of the service as it is now, as if the container had just been
  // made from it.
  const auto record =
      recordWithLabels({{{"com.narvo.compose.project", "shop"},
                         {"com.narvo.compose.config", Compose::configurationDigest(service)}}});
  EXPECT_TRUE(Compose::madeFromCurrentConfiguration(record, service));

  auto changed = service;
  changed.commandArgs = {"sleep", "61"};
  EXPECT_FALSE(Compose::madeFromCurrentConfiguration(record, changed));
  // The same words split differently between the lists are another service.
  auto moved = service;
  // Joined together, both versions read "sleep 60", so the digest has to keep the boundary between
  // the two lists.
  moved.processArgs = {"sleep"};
  moved.commandArgs = {"60"};
  EXPECT_NE(Compose::configurationDigest(moved), Compose::configurationDigest(service));
  // What does not shape the container leaves it current.
  auto regraced = service;
  // The grace period is left out of the digest, so changing it does not make the container
  // outdated.
  regraced.stopGracePeriod = 30;
  EXPECT_TRUE(Compose::madeFromCurrentConfiguration(record, regraced));
  EXPECT_TRUE(Compose::madeFromCurrentConfiguration(
      recordWithLabels({{{"com.narvo.compose.project", "shop"}}}), changed))
      << "a container without the mark is kept";
}

// In shell form the words are joined with spaces into the one argument after -c, so the shell
// splits them again. Otherwise the list is run as it stands.
TEST(ComposeRuntimeRules, ProbesRunShellFormThroughOneShellArgument) {
  Compose::Healthcheck check;
  check.test = {"wget", "-q", "http://localhost/"};
  check.shellForm = true;
  EXPECT_EQ(Compose::probeCommand(check),
            (std::vector<std::string>{"/bin/sh", "-c", "wget -q http://localhost/"}));
  check.shellForm = false;
  EXPECT_EQ(Compose::probeCommand(check), check.test);
}

TEST(ComposeRuntimeRules, PortsFillMissingPartsAndJoinInOrder) {
  EXPECT_EQ(Compose::portsText({}), "-");
  Tarnwick::PublishedPort bare;
  bare.containerPort = 80;
  Tarnwick::PublishedPort full;
  full.hostAddress = "127.0.0.1";
  full.hostPort = 5353;
  full.containerPort = 53;
  full.proto = "udp";
  Tarnwick::PublishedPort noPorts;
  EXPECT_EQ(Compose::portsText({bare, full, noPorts}),
            "0.0.0.0:0->80/tcp, 127.0.0.1:5353->53/udp, 0.0.0.0:0->0/tcp");
}

TEST(ComposeRuntimeRules, ServiceImagesAreBuiltForTheHostsArchitecture) {
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  const std::string machine = host.machine;
  // Machine names other than the two ARM spellings are expected to give amd64.
  const std::string arch = machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";

  const auto request =
      Compose::buildRequest({"/srv/shop", "/srv/shop/web.Dockerfile", "shop-web:latest", {"MODE=dev"}});
  EXPECT_EQ(request.arch, arch);
  EXPECT_EQ(request.contextDir, "/srv/shop");
  EXPECT_EQ(request.dockerfilePath, "/srv/shop/web.Dockerfile");
  EXPECT_EQ(request.tag, "shop-web:latest");
  EXPECT_EQ(request.buildArgs, std::vector<std::string>{"MODE=dev"});
  EXPECT_TRUE(request.labels.empty());
  EXPECT_FALSE(request.noCache || request.pull);
  EXPECT_EQ(request.target, "");
}

// Runs the update script with `block` over a private copy of /etc/hosts
// that holds `before`, bound over the real one in a mount namespace of its
// own; the file afterwards.
std::string hostsAfterUpdate(const std::string& before, const std::string& block, int runs = 1) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "hosts", before);
  // Inside this script $1 is the private file, $2 the update script and $3 the block. Status 97
  // marks a failed mount.
  std::string script = "mount --bind \"$1\" /etc/hosts || exit 97\n";
  // The word narvo fills $0, so the block reaches the update script as its $1.
  for (int i = 0; i < runs; ++i) script += "sh -c \"$2\" narvo \"$3\" || exit $?\n";
  // Private propagation keeps the bind mount out of the host's own mount namespace, so its
  // /etc/hosts is not covered. The word "update" fills $0 of the outer shell.
  const auto result =
      testsupport::runCommand({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "update",
                               (directory / "hosts").string(), Compose::hostsUpdateScript(), block});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  // The bind mount shows one file under two paths, so what was written to /etc/hosts is read back
  // here.
  return testsupport::readFile(directory / "hosts");
}

TEST(ComposeRuntimeRules, TheHostsScriptReplacesOnlyItsOwnLines) {
  // Creating a mount namespace and mounting in it need root.
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("unshare");
  // Only the second line ends with the mark and is removed. The third has words after the mark, so
  // it counts as someone else's line and stays.
  const std::string own =
      "127.0.0.1 localhost\n"
      "10.0.0.9 old-db old # narvo-compose\n"
      "10.0.0.7 noted # narvo-compose kept by hand\n";
  const std::string block = "10.1.0.2 web shop-web # narvo-compose\n10.1.0.3 db shop-db # narvo-compose";
  const std::string expected =
      "127.0.0.1 localhost\n"
      "10.0.0.7 noted # narvo-compose kept by hand\n" +
      block + "\n";
  EXPECT_EQ(hostsAfterUpdate(own, block), expected);
  // The second run removes the two lines the first one added and appends them again, so they do
  // not pile up.
  EXPECT_EQ(hostsAfterUpdate(own, block, 2), expected) << "a second run changes nothing";
  EXPECT_EQ(hostsAfterUpdate("10.0.0.9 old # narvo-compose\n", block), "\n" + block + "\n")
      << "with no line kept the file begins with an empty line";
}

}  // namespace composeruntimerulestests
