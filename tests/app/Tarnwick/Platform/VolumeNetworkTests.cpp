// Volume and network operations, raw inspection and disk usage of the
// facade against the real platform; containers that use volumes and
// networks are put in the platform's store before it starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FacadePlatform.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "VantrelError/VantrelError.h"

namespace {

// Runs the facade's volume, network, container and disk usage calls against a started platform and
// compares the raw inspection text with what a separate JSON reader makes of it. Containers are
// never run: snapshots written to the store stand for users of a volume or network, and the
// platform finds them when it starts. A test that needs such a user must therefore store it before
// the start, or stop the platform and start it again.
class VolumesAndNetworks : public facadetest::FacadePlatform {
 protected:
  std::vector<std::string> volumeNames() {
    std::vector<std::string> names;
    for (const auto& volume : ContainerService::listVolumes()) names.push_back(volume.name);
    return names;
  }
  std::vector<std::string> networkNames() {
    std::vector<std::string> names;
    for (const auto& network : ContainerService::listNetworks()) names.push_back(network.name);
    return names;
  }
  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The text python3 reads back: its keys in order, one a line.
  static std::string keysAsPythonReadsThem(const std::string& text) {
    // Python walks an object's keys in the order of the text, so this checks order as well as
    // validity. The print ends with a newline, which is why expected values end in one too. The
    // directory is a local, so the file lasts until the output has been read.
    testsupport::TemporaryDirectory directory;
    testsupport::writeFile(directory / "inspect.json", text);
    return testsupport::runExpectingSuccess(
        {"python3", "-c", "import json,sys; print('\\n'.join(json.load(open(sys.argv[1]))))",
         (directory / "inspect.json").string()});
  }
};

TEST_F(VolumesAndNetworks, VolumesAreCreatedListedInspectedAndPrunedUnlessMounted) {
  start();
  ContainerService::createVolume("kept", std::nullopt);
  ContainerService::createVolume("spare", "64M");
  // An empty size is accepted like a missing one; all three volumes must be there afterwards.
  ContainerService::createVolume("spare-too", "");
  const auto volumes = ContainerService::listVolumes();
  ASSERT_EQ(volumes.size(), 3u);
  const auto kept =
      *std::find_if(volumes.begin(), volumes.end(), [](const auto& v) { return v.name == "kept"; });
  // The volume's name must be recoverable from its source alone.
  EXPECT_EQ(Tarnwick::VolumeRecord::volumeName(kept.source), "kept") << kept.source.value_or("-");
  EXPECT_TRUE(kept.createdISO);

  const auto inspected = ContainerService::inspectRaw("volume", "kept");
  EXPECT_EQ(keysAsPythonReadsThem(inspected), "createdISO\nformat\nid\nname\nsource\n");
  // Searched as raw text because parsing would lose the spacing, here a blank on both sides of the
  // colon.
  EXPECT_NE(inspected.find("\"name\" : \"kept\""), std::string::npos) << inspected;

  // A stopped container that mounts "kept" (as the platform's store has it).
  auto user = apiservertest::containerSnapshot("mounts-kept");
  user.configuration.mounts = {
      ContainerResource::Filesystem::volume("kept", "ext4", *kept.source, "/data", {})};
  // Stops the platform in the middle of the test so that the container can be stored and found at
  // the next start. The base class is named to leave out the removal of bridges that the derived
  // TearDown adds. The volumes must survive the restart for the prune below to mean anything.
  PlatformFixture::TearDown();
  storeContainer(user);
  start();
  ContainerService::pruneVolumes();
  // Both spares go, and "kept" stays although the container mounting it is stopped.
  EXPECT_EQ(volumeNames(), std::vector<std::string>{"kept"});

  try {
    // Creating a name twice is an error and does not quietly return the existing volume.
    ContainerService::createVolume("kept", std::nullopt);
    ADD_FAILURE() << "a second volume of that name";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.message.rfind("create volume kept: ", 0), 0u) << error.message;
  }
  try {
    ContainerService::deleteVolume("absent");
    ADD_FAILURE() << "no such volume";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "delete volume absent");
  }
}

TEST_F(VolumesAndNetworks, NetworksAreCreatedListedInspectedAndPrunedUnlessAttached) {
  auto user = apiservertest::containerSnapshot("joins-attached");
  user.configuration.networks = {apiservertest::attachment("attached", "joins-attached")};
  // The container refers to a network that is created only after the start; the attachment by name
  // is enough to count as use.
  storeContainer(user);
  start();
  ContainerService::createNetwork("attached", std::nullopt, false);
  ContainerService::createNetwork("lonely", "192.168.100.0/24", true);
  const auto networks = ContainerService::listNetworks();
  const auto find = [&](const std::string& name) {
    return *std::find_if(networks.begin(), networks.end(), [&](const auto& n) { return n.name == name; });
  };
  // No subnet was asked for, so the record shows none. The last argument of the creation chooses
  // the mode: false gives "nat", true gives "hostOnly".
  EXPECT_FALSE(find("attached").subnet);
  EXPECT_EQ(find("attached").mode, "nat");
  EXPECT_EQ(find("lonely").subnet, "192.168.100.0/24");
  EXPECT_EQ(find("lonely").mode, "hostOnly");
  // This iterator points into the listing above, which must stay alive and unchanged until the
  // name is used after the prune.
  const auto builtin =
      std::find_if(networks.begin(), networks.end(), [](const auto& n) { return n.isBuiltin; });
  ASSERT_NE(builtin, networks.end());

  const auto inspected = ContainerService::inspectRaw("network", "lonely");
  EXPECT_EQ(keysAsPythonReadsThem(inspected),
            "creationDate\nipv4Subnet\nlabels\nmode\nname\noptions\nplugin\n");
  EXPECT_NE(inspected.find("\"ipv4Subnet\" : \"192.168.100.0\\/24\""), std::string::npos) << inspected;

  // Of the three kinds present, only the unused "lonely" may go; the built-in network stays
  // without any container of the test joining it.
  ContainerService::pruneNetworks();
  const auto left = networkNames();
  EXPECT_TRUE(has(left, builtin->name));
  EXPECT_TRUE(has(left, "attached"));
  EXPECT_FALSE(has(left, "lonely"));

  // The command carries the name exactly as given, even one that is refused, such as "Bad Name"
  // with its blank.
  const std::vector<std::pair<std::string, std::function<void()>>> failures{
      {"create network bad", [] { ContainerService::createNetwork("bad", "not-a-cidr", false); }},
      {"create network Bad Name", [] { ContainerService::createNetwork("Bad Name", std::nullopt, false); }},
      {"delete network absent", [] { ContainerService::deleteNetwork("absent"); }},
  };
  for (const auto& [command, work] : failures) {
    try {
      work();
      ADD_FAILURE() << command << ": no error";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.command, command);
      EXPECT_EQ(error.message.rfind(command + ": ", 0), 0u) << error.message;
    }
  }
  // An unused network can be deleted, which shows that the refusal for "attached" below comes from
  // its use.
  ContainerService::createNetwork("later", std::nullopt, false);
  ContainerService::deleteNetwork("later");
  EXPECT_FALSE(has(networkNames(), "later"));
  try {
    ContainerService::deleteNetwork("attached");
    ADD_FAILURE() << "a network in use stays";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.message.rfind("delete network attached: ", 0), 0u) << error.message;
  }
}

TEST_F(VolumesAndNetworks, ContainersAndImagesInspectAndTheListHidesHelpers) {
  auto browser = apiservertest::containerSnapshot("narvo-volume-data-abc123");
  browser.configuration.labels = {{"com.narvo.volume-browser", "data"}};
  auto machine = apiservertest::containerSnapshot("machine-backing");
  machine.configuration.labels = {{"com.veduv.container.plugin", "machine"}};
  auto almost = apiservertest::containerSnapshot("almost-a-machine");
  // Differs from the machine label only in its capital letter and must still be listed, so the
  // label's value is matched exactly.
  almost.configuration.labels = {{"com.veduv.container.plugin", "Machine"}};
  for (const auto& snapshot : {browser, machine, almost, apiservertest::containerSnapshot("plain")})
    storeContainer(snapshot);
  push("narvo/busybox:v1");
  start();

  std::vector<std::string> listed;
  for (const auto& record : ContainerService::listContainers()) listed.push_back(record.id);
  // Sorted so that the comparison does not depend on the order of the listing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"almost-a-machine", "plain"}));

  const auto container = ContainerService::inspectRaw("container", "plain");
  const auto parsed = nlohmann::json::parse(container);
  EXPECT_EQ(parsed["configuration"]["id"], "plain");
  EXPECT_NE(container.find("\"status\" : \"stopped\""), std::string::npos) << container;
  try {
    ContainerService::inspectRaw("container", "nobody");
    // An unknown container surfaces as the platform's own error with its code, not as a CLIError
    // naming a command.
    ADD_FAILURE() << "an unknown container is an error";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::notFound);
  }

  ContainerService::pullImage(reference("narvo/busybox:v1"), {});
  const auto image = ContainerService::inspectRaw("image", reference("narvo/busybox:v1"));
  EXPECT_EQ(keysAsPythonReadsThem(image), "description\nindex\n");

  const auto usage = ContainerService::diskUsage();
  // Each part of the usage is optional and is dereferenced below, so all three must be present
  // first.
  ASSERT_TRUE(usage.containers && usage.images && usage.volumes);
  // The listing swept the stopped browser helper once the platform deletes containers.
  EXPECT_EQ(
      usage.containers->total,
      static_cast<std::int64_t>(
          ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all).size()));
  // The machine, the near-machine and the plain container count even though the list hides the
  // first. The browser helper may or may not be gone, hence a lower bound.
  EXPECT_GE(usage.containers->total, 3);
  EXPECT_GE(usage.images->total, 1);
  // A missing size is read as 0 and fails the check as well.
  EXPECT_GT(usage.images->sizeInBytes.value_or(0), 0);
}

}  // namespace
