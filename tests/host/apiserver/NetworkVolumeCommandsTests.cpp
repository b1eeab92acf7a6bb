// The network and volume commands end to end: the real `container` program
// against the real API server, started through the launchd stand-in in a
// private runtime directory and data root. The program and the server run in
// the test program's own network namespace (Main.cpp), where the server, as
// root, makes its bridges.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "APIServerTesting.h"
#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerResource/Bundle.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "JSONCoding/JSONCoding.h"
#include "PlatformFixture.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apiservertest::linkAddresses;
using testsupport::CommandResult;
using testsupport::ScopedEnvironmentVariable;

namespace {

// Each test stores container records, starts the server and then compares what the commands print,
// mostly to the letter. The steps within a test build on one another: later ones rely on networks
// or volumes that earlier ones made, so moving a step changes the expected lists and blocks after
// it.
class Commands : public testsupport::PlatformFixture {
 protected:
  // The links are listed after the base class has finished its own teardown, so bridges made up to
  // that point are found. Going by the nv prefix saves keeping a list of names here.
  void TearDown() override {
    PlatformFixture::TearDown();
    // The bridges live in the test program's own namespace; none outlives
    // the test that made it.
    for (const auto& link : links())
      if (link.starts_with("nv")) testsupport::runCommand({"ip", "link", "del", link});
  }

  // Standard output of a command that must succeed.
  std::string succeeding(const std::vector<std::string>& arguments) {
    const auto result = container(arguments);
    // This is EXPECT and not ASSERT because a fatal assertion can be used only in functions that
    // return void. After a failure the test goes on with whatever was printed, and the message
    // shows the arguments and the error output.
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(arguments) << result.standardError;
    return result.standardOutput;
  }

  // Containers the server will find in its store when it starts.
  void storeContainer(const std::string& id, const std::string& network, const std::string& volume) {
    // The record may name a network and a volume that do not exist yet; the tests create them
    // later under the same names. It is written straight to the store's directory, so it has to be
    // there before start().
    auto snapshot = apiservertest::containerSnapshot(id);
    snapshot.configuration.networks = {apiservertest::attachment(network, id)};
    snapshot.configuration.mounts = {apiservertest::volumeMount(volume)};
    fs::create_directories(appRoot_ / "containers");
    ContainerPersistence::FilesystemEntityStore<ContainerResource::ContainerSnapshot>(
        appRoot_ / "containers", "container", ContainerLog::Logger("commands-test"))
        .create(snapshot);
  }

  // A failing ip gives an empty list, and TearDown then has nothing to delete.
  static std::vector<std::string> links() {
    std::vector<std::string> names;
    const auto result = testsupport::runCommand({"ip", "-j", "link", "show"});
    if (result.exitStatus != 0) return names;
    for (const auto& link : nlohmann::json::parse(result.standardOutput))
      names.push_back(link.at("ifname").get<std::string>());
    return names;
  }

  // Making bridges takes root and looking at them takes ip. Where either is missing, the tests
  // still check what the commands print.
  static bool bridgesExpected() { return testsupport::isRoot() && testsupport::haveProgram("ip"); }
};

TEST_F(Commands, Networks) {
  // The network web is created further down. From then on this record keeps it from being deleted
  // or pruned.
  storeContainer("app", "web", "data");
  start();
  // Columns are as wide as their longest cell plus two spaces. Here NETWORK and default are both
  // seven characters long; once backend-network with its fifteen is listed, the subnets move to
  // column seventeen.
  EXPECT_EQ(succeeding({"network", "list"}), "NETWORK  SUBNET\ndefault  192.168.64.0/24\n");
  // n is accepted as a short form of network, and a successful create prints just the name.
  EXPECT_EQ(succeeding({"n", "create", "--subnet", "10.1.0.0/16", "backend-network"}), "backend-network\n");
  EXPECT_EQ(succeeding({"network", "list"}),
            "NETWORK          SUBNET\n"
            "default          192.168.64.0/24\n"
            "backend-network  10.1.0.0/16\n");
  // The --internal flag turns up as the mode hostOnly in the JSON below.
  EXPECT_EQ(succeeding({"network", "create", "--internal", "web"}), "web\n");
  EXPECT_EQ(succeeding({"network", "create", "idle"}), "idle\n");
  EXPECT_EQ(succeeding({"network", "ls", "-q"}), "default\nbackend-network\nweb\nidle\n");

  const auto json = nlohmann::json::parse(succeeding({"network", "list", "--format", "json"}));
  // Guards the indexing that follows. The entries come in the order of creation: default,
  // backend-network, web, idle.
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[2]["id"], "web");
  EXPECT_EQ(json[2]["configuration"]["mode"], "hostOnly");
  // web asked for no subnet, and backend-network lies outside the pool, so web gets the next block
  // after the built-in network's.
  EXPECT_EQ(json[2]["status"]["ipv4Subnet"], "192.168.65.0/24");
  EXPECT_EQ(json[2]["status"]["ipv4Gateway"], "192.168.65.1");
  EXPECT_EQ(json[0]["configuration"]["labels"]["com.veduv.container.resource.role"], "builtin");
  // Looks at the raw text, because the slash is printed with a backslash before it and parsing
  // would undo that escape.
  EXPECT_NE(succeeding({"network", "list", "--format", "json"}).find("\"10.1.0.0\\/16\""), std::string::npos);

  const auto toml = succeeding({"network", "list", "--format", "toml"});
  // A TOML document has to be a table at the top, so the list is wrapped in an array of tables
  // called items.
  EXPECT_TRUE(toml.starts_with("[[items]]")) << toml;
  EXPECT_NE(toml.find("ipv4Subnet = '10.1.0.0/16'"), std::string::npos) << toml;
  const auto yaml = succeeding({"network", "list", "--format", "yaml"});
  EXPECT_NE(yaml.find("id: backend-network"), std::string::npos) << yaml;

  // A name given twice is reported once, and the result does not follow the order of the
  // arguments: default comes first although web was named first.
  const auto inspected = nlohmann::json::parse(succeeding({"network", "inspect", "web", "default", "web"}));
  ASSERT_EQ(inspected.size(), 2u);
  EXPECT_EQ(inspected[0]["id"], "default");
  EXPECT_EQ(inspected[1]["id"], "web");

  // These commands must change nothing. Deleting several networks is checked as a whole before
  // anything is removed: a built-in or an unknown name among them refuses the command, and the
  // error for web and nope speaks of nope alone, not of web being in use. Unknown names are
  // reported in sorted order, so zeta and alpha come out as alpha, zeta.
  struct Refusal {
    std::vector<std::string> arguments;
    std::string error;
  } refusals[] = {
      {{"network", "inspect", "default", "nosuch"}, "Error: notFound: \"network not found: nosuch\"\n"},
      {{"network", "inspect", "zeta", "alpha"}, "Error: notFound: \"network not found: alpha, zeta\"\n"},
      {{"network", "delete", "web", "default", "nope"},
       "Error: invalidArgument: \"cannot delete a builtin network: default\"\n"},
      {{"network", "rm", "web", "nope"},
       "Error: notFound: \"failed to delete one or more networks: [\"nope\"]\"\n"},
      {{"network", "create", "web"}, "Error: exists: \"network web already exists\"\n"},
      {{"network", "create", "none"},
       "Error: invalidArgument: \"network name none is reserved: it stands for no network\"\n"},
      {{"network", "create", "--subnet", "10.1.5.0/24", "clash"},
       "Error: exists: \"subnet 10.1.5.0/24 overlaps the subnet 10.1.0.0/16 of network backend-network\"\n"},
      {{"network", "create", "Backend"}, "Error: invalidArgument: \"invalid network name: Backend\"\n"},
  };
  for (const auto& [arguments, error] : refusals) {
    const auto result = container(arguments);
    EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(arguments);
    // Nothing on standard output means that no name was reported as created or deleted before the
    // error.
    EXPECT_EQ(result.standardOutput, "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.standardError, error) << ::testing::PrintToString(arguments);
  }

  if (bridgesExpected()) {
    EXPECT_EQ(linkAddresses("nvc0a84000-24"), std::vector<std::string>{"192.168.64.1/24"});
    EXPECT_EQ(linkAddresses("nv0a010000-16"), std::vector<std::string>{"10.1.0.1/16"});
    EXPECT_EQ(linkAddresses("nvc0a84100-24"), std::vector<std::string>{"192.168.65.1/24"});
  }

  // Deleting a network in use is the server's to refuse; the others go.
  const auto deleted = container({"network", "delete", "web", "backend-network"});
  // One failure is enough for exit status 1, although backend-network was deleted and is printed
  // as such.
  EXPECT_EQ(deleted.exitStatus, 1);
  EXPECT_EQ(deleted.standardOutput, "backend-network\n");
  // The reason for each failed network is logged on the way, so it is searched for inside the
  // output; the summary that names the failed networks has to be the very end of it.
  EXPECT_NE(deleted.standardError.find(
                "failed to delete network: [\"error\": invalidState: \"network web is in use "
                "by container(s) app\", \"id\": web]"),
            std::string::npos)
      << deleted.standardError;
  EXPECT_TRUE(deleted.standardError.ends_with(
      "Error: internalError: \"delete failed for one or more networks: [\"web\"]\"\n"))
      << deleted.standardError;

  // Prune keeps what a container is configured to use, and the built-in.
  EXPECT_EQ(succeeding({"network", "prune"}), "idle\n");
  // With nothing left to prune the command still succeeds and prints nothing.
  EXPECT_EQ(succeeding({"network", "prune"}), "");
  // web survives because the stored container app names it, and no container has to be running for
  // that.
  EXPECT_EQ(succeeding({"network", "ls", "-q"}), "default\nweb\n");
  if (bridgesExpected()) {
    // The bridge of the deleted network is gone, while web, whose deletion was refused, keeps its
    // own.
    EXPECT_FALSE(linkAddresses("nv0a010000-16"));
    EXPECT_TRUE(linkAddresses("nvc0a84100-24"));
  }
  // --all leaves the built-in network out and tries the rest.
  const auto all = container({"network", "delete", "--all"});
  // web is the one network left besides the built-in, and it is in use, so no name is printed. The
  // built-in network is passed over silently, whereas naming it outright is an error.
  EXPECT_EQ(all.standardOutput, "");
  EXPECT_TRUE(all.standardError.ends_with(
      "Error: internalError: \"delete failed for one or more networks: [\"web\"]\"\n"))
      << all.standardError;
  // Giving neither a name nor --all is refused instead of being taken to mean every network.
  const auto unchosen = container({"network", "delete"});
  EXPECT_EQ(unchosen.standardError,
            "Error: invalidArgument: \"no networks specified and --all not supplied\"\n");
}

TEST_F(Commands, Volumes) {
  // The container mounts data, which does not exist until it is created below.
  storeContainer("db", "default", "data");
  start();
  // An empty list still prints its header line.
  EXPECT_EQ(succeeding({"volume", "list"}), "NAME  TYPE  DRIVER  OPTIONS\n");
  EXPECT_EQ(succeeding({"volume", "create", "-s", "64M", "data"}), "data\n");
  // The size is given twice, and -s wins over the size option: the list shows 32M and not 1G. v is
  // the short form of volume.
  EXPECT_EQ(succeeding({"v", "create", "-s", "32M", "--opt", "size=1G", "--label", "tier=cache", "scratch"}),
            "scratch\n");
  EXPECT_EQ(succeeding({"volume", "list"}),
            "NAME     TYPE   DRIVER  OPTIONS\n"
            "data     named  local   size=64M\n"
            "scratch  named  local   size=32M\n");

  const auto inspected = nlohmann::json::parse(succeeding({"volume", "inspect", "scratch"}));
  ASSERT_EQ(inspected.size(), 1u);
  // This is a reference into inspected, which has to stay alive while it is used.
  const auto& configuration = inspected[0]["configuration"];
  EXPECT_EQ(inspected[0]["id"], "scratch");
  EXPECT_EQ(configuration["labels"], nlohmann::json({{"tier", "cache"}}));
  EXPECT_EQ(configuration["format"], "ext4");
  const fs::path image = configuration["source"].get<std::string>();
  EXPECT_EQ(image, appRoot_ / "volumes" / "scratch" / "volume.img");
  // The reported size is compared with what the volume's directory takes up on disk, which can
  // differ from the length of the image checked below.
  EXPECT_EQ(configuration["sizeInBytes"].get<std::uint64_t>(),
            ContainerResource::allocatedSize(appRoot_ / "volumes" / "scratch"));
  // 32u << 20 is 33554432 bytes, the 32M that was asked for; the image may be larger but not
  // smaller.
  EXPECT_GE(fs::file_size(image), 32u << 20);
  for (const char* name : {"data", "scratch"}) {
    // Without e2fsck the check of the file systems is left out, and the rest of the test goes on.
    if (!testsupport::haveProgram("e2fsck")) break;
    // -f checks even a file system that is marked as in order, and -n opens it read-only and
    // answers no to every question, so the image is not altered. Exit status 0 means that no
    // errors were found.
    const auto check =
        testsupport::runCommand({"e2fsck", "-fn", (appRoot_ / "volumes" / name / "volume.img").string()});
    EXPECT_EQ(check.exitStatus, 0) << name << check.standardOutput;
  }

  // As with networks, one unknown name refuses the whole deletion, so the error names nope and not
  // data, which is in use. A size that cannot be read stops the creation of x, and the lists
  // further down confirm that it was not made.
  struct Refusal {
    std::vector<std::string> arguments;
    std::string error;
  } refusals[] = {
      {{"volume", "inspect", "zeta", "alpha"}, "Error: notFound: \"volume not found: alpha, zeta\"\n"},
      {{"volume", "rm", "data", "nope"},
       "Error: notFound: \"failed to delete one or more volumes: [\"nope\"]\"\n"},
      {{"volume", "create", "data"}, "Error: exists: \"volume 'data' already exists\"\n"},
      {{"volume", "create", "-s", "lots", "x"},
       "Error: invalidArgument: \"invalid volume size 'lots': invalid size\"\n"},
      {{"volume", "delete", "--all", "data"},
       "Error: invalidArgument: \"explicitly supplied volume name(s) conflict with the --all flag\"\n"},
  };
  for (const auto& [arguments, error] : refusals) {
    const auto result = container(arguments);
    EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.standardOutput, "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.standardError, error) << ::testing::PrintToString(arguments);
  }

  // All names exist this time, so the refusal is about use: db is a stored record that mounts
  // data.
  const auto inUse = container({"volume", "delete", "data"});
  EXPECT_EQ(inUse.exitStatus, 1);
  EXPECT_NE(inUse.standardError.find("volume 'data' is currently in use and cannot be accessed by another "
                                     "container, or deleted"),
            std::string::npos)
      << inUse.standardError;

  // Killed, the server comes back with every volume whole.
  const pid_t first = apiServerPid();
  // A process id of 0 or below would make kill signal a whole group of processes, possibly this
  // test program among them, so the test stops before that.
  ASSERT_GT(first, 0);
  // SIGKILL cannot be caught, so the server gets no chance to save or tidy up anything.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the process id is no longer the old one, for at most 20 seconds. A changed id does
  // not prove that the new server answers yet; the command after the loop shows that.
  while (apiServerPid() == first && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(succeeding({"volume", "ls", "-q"}), "data\nscratch\n");

  const auto pruned = container({"volume", "prune"});
  // data is in use by db and is passed over without an error, unlike when it is named in a delete.
  EXPECT_EQ(pruned.exitStatus, 0) << pruned.standardError;
  EXPECT_EQ(pruned.standardOutput, "scratch\n");
  // The summary goes to standard error, so standard output holds nothing but the names of the
  // pruned volumes. The amount depends on the disk and is left open.
  EXPECT_TRUE(pruned.standardError.starts_with("Reclaimed ") &&
              pruned.standardError.ends_with(" in disk space\n"))
      << pruned.standardError;
  EXPECT_FALSE(fs::exists(appRoot_ / "volumes" / "scratch"));
  // Asked for both, the command lets the JSON format win over -q: the output starts as an array of
  // objects, not as a plain name.
  EXPECT_EQ(succeeding({"volume", "list", "--format", "json", "-q"}).substr(0, 2), "[{");
}

}  // namespace
