// What the network and volume commands send and how they take the service's
// answers, against a scripted API server: the definitions the create
// commands build, and the deletions and prunes when the service refuses some.
// (The commands against the real server: tests/host/apiserver.)
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../host/xpc/XPCTestSupport.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/Network.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"

using ContainerResource::NetworkConfiguration;
using ContainerResource::NetworkMode;
using ContainerResource::NetworkResource;
using ContainerResource::NetworkStatus;
using ContainerResource::ResourceLabels;
using testsupport::FakeReply;

namespace {

using testsupport::linesOf;

// A network as the service would return it. The role label alone marks it as built in, and by that
// label the delete and prune tests expect "default" to be left alone. The addresses are the same
// for each network, as these tests tell networks apart by name.
std::string network(const std::string& name, bool builtin = false) {
  const NetworkResource resource(
      NetworkConfiguration(
          name, NetworkMode::nat, std::nullopt, std::nullopt,
          builtin ? ResourceLabels(ResourceLabels::Map{{"com.veduv.container.resource.role", "builtin"}})
                  : ResourceLabels(),
          "container-network-vmnet", {}),
      NetworkStatus(VantrelExtras::CIDRv4("10.0.0.0/16"), VantrelExtras::IPv4Address("10.0.0.1"),
                    std::nullopt));
  return JSONCoding::encode(resource);
}

// Written by hand, so the name must need no JSON escaping. "data" gives the source "/v/data".
std::string volume(const std::string& name) {
  return R"({"name":")" + name + R"(","driver":"local","format":"ext4","source":"/v/)" + name + R"("})";
}

// Joins entries that are already JSON. The text is longer than "[" once an entry is in, and only
// then is a comma put first: two entries a and b give [a,b], and none gives [].
std::string listOf(const std::vector<std::string>& entries) {
  std::string text = "[";
  for (const auto& entry : entries) text += (text.size() > 1 ? "," : "") + entry;
  return text + "]";
}

// A stored container that uses the network and mounts the volume.
std::string containerUsing(const std::string& networkName, const std::string& volumeName) {
  // Starts from a complete stored snapshot and replaces only the two members that matter to a
  // prune, so the rest stays decodable.
  auto snapshot = nlohmann::json::parse(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  auto& configuration = snapshot["configuration"];
  // The outer braces make an array with one object in it, whose "network" names the network in
  // use.
  configuration["networks"] = {{{"network", networkName}, {"options", {{"hostname", "c"}}}}};
  // The mount is built by the real type and encoded, so it has the form the client decodes. The
  // volume's name in it is what marks the volume as used.
  const auto volumeMount = nlohmann::json::parse(JSONCoding::encode(
      ContainerResource::Filesystem::volume(volumeName, "ext4", "/v/" + volumeName, "/data", {})));
  configuration["mounts"] = nlohmann::json::array({volumeMount});
  // A list of containers is an array even when there is only one.
  return "[" + snapshot.dump() + "]";
}

// Each test scripts the answers first, starts the server and then runs the real executable.
// Answers to a route are used up in the order they were added, so their order is part of each
// test.
class ScriptedService : public ::testing::Test {
 protected:
  // Takes the arguments by value: the executable is put in front of a copy, and a caller can still
  // print its own list afterwards.
  testsupport::CommandResult container(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
    return testsupport::runCommand(arguments);
  }

  // Declared before the server, so it exists when the server is built and is destroyed after it.
  xpctest::RuntimeDirectory runtime_;
  testsupport::FakeAPIServer server_;
};

TEST_F(ScriptedService, NetworkCreateSendsTheDefinitionItBuilds) {
  server_.answer("networkCreate", FakeReply().data("networkResource", network("backend")));
  server_.answer("networkCreate", FakeReply().data("networkResource", network("lab")));
  server_.start();
  const auto plain = container({"network", "create", "backend"});
  EXPECT_EQ(plain.exitStatus, 0) << plain.standardError;
  EXPECT_EQ(plain.standardOutput, "backend\n");
  // "n" is the short form of "network". The repeated label and the options with no "=" or with two
  // of them are there for the checks on the second request.
  const auto full = container({"n", "create", "--internal", "--label", "env=prod", "--label", "env=dev",
                               "--option", "mode", "--option", "a=b=c", "--plugin", "other", "--subnet",
                               "192.168.64.0/24", "--subnet-v6", "fd00::/64", "lab"});
  EXPECT_EQ(full.exitStatus, 0) << full.standardError;
  EXPECT_EQ(full.standardOutput, "lab\n");

  // The commands run one after the other, so the first request is the plain one and the second the
  // full one.
  const auto requests = server_.requestsFor("networkCreate");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].text("networkId"), "backend");
  const auto first = nlohmann::json::parse(requests[0].text("networkConfig"));
  EXPECT_EQ(first["name"], "backend");
  EXPECT_EQ(first["mode"], "nat");
  // With no subnet asked for, the members are left out altogether.
  EXPECT_FALSE(first.contains("ipv4Subnet") || first.contains("ipv6Subnet"));
  EXPECT_EQ(first["labels"], nlohmann::json::object());
  EXPECT_EQ(first["options"], nlohmann::json::object());
  // The plugin used when --plugin is not given.
  EXPECT_EQ(first["plugin"], "container-network-vmnet");
  const auto second = nlohmann::json::parse(requests[1].text("networkConfig"));
  // The effect of --internal; without it the mode above was "nat".
  EXPECT_EQ(second["mode"], "hostOnly");
  // When a label is given twice the last one wins: env=prod, then env=dev, leaves "dev".
  EXPECT_EQ(second["labels"], nlohmann::json({{"env", "dev"}}));
  // An option is split at its first "=" only, so a=b=c gives "a" the value "b=c". With no "=" the
  // value is empty.
  EXPECT_EQ(second["options"], nlohmann::json({{"mode", ""}, {"a", "b=c"}}));
  EXPECT_EQ(second["plugin"], "other");
  EXPECT_EQ(second["ipv4Subnet"], "192.168.64.0/24");
  EXPECT_EQ(second["ipv6Subnet"], "fd00::/64");
}

TEST_F(ScriptedService, NetworkCreateRefusesBeforeSending) {
  // Started without any answers. It is there to record a request that should not have been sent.
  server_.start();
  // The arguments follow "network create". The error is text to be found in standard error: the
  // whole message for the bad names, just a telling part for the label and the subnet.
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"Backend"}, "Error: invalidArgument: \"invalid network name: Backend\"\n"},
      {{"net-"}, "Error: invalidArgument: \"invalid network name: net-\"\n"},
      {{".net"}, "Error: invalidArgument: \"invalid network name: .net\"\n"},
      {{std::string(64, 'a')},
       "Error: invalidArgument: \"invalid network name: " + std::string(64, 'a') + "\"\n"},
      // Labels are checked first.
      {{"--label", std::string(129, 'k') + "=v", "Bad"}, "invalid_label_key_length"},
      {{"--subnet", "192.168.64.0", "web"}, "--subnet"},
  };
  for (const auto& [arguments, error] : cases) {
    // Puts the case after the command: {"Backend"} becomes network create Backend.
    std::vector<std::string> line{"network", "create"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    const auto result = container(line);
    EXPECT_NE(result.exitStatus, 0) << ::testing::PrintToString(line);
    EXPECT_NE(result.standardError.find(error), std::string::npos) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
  }
  // Looked at once, after all the cases: not one of them reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ScriptedService, VolumeCreateSendsItsOptionsAndLabels) {
  // One answer for each of the four runs below, in the same order.
  for (const char* name : {"data", "a", "b", "c"})
    server_.answer("volumeCreate", FakeReply().data("volume", volume(name)));
  server_.start();
  const auto plain = container({"volume", "create", "data"});
  EXPECT_EQ(plain.standardOutput, "data\n") << plain.standardError;
  // Here -s comes before --opt size and in the next run after it. The size from -s must win both
  // times, so the result does not hang on the order.
  container({"v", "create", "-s", "2G", "--opt", "size=1G", "a"});
  container({"volume", "create", "--opt", "size=1G", "-s", "2G", "--label", "tier", "--label", "a=b=c", "b"});
  // The edge cases of splitting at "=": nothing after it, nothing before it, and a leading "="
  // before a full pair.
  container({"volume", "create", "--opt", "key=", "--opt", "=x", "--opt", "=a=b", "c"});

  const auto requests = server_.requestsFor("volumeCreate");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].text("volumeName"), "data");
  EXPECT_EQ(requests[0].text("volumeDriver"), "local");
  // With no options an empty object is sent, and the same goes for the labels.
  EXPECT_EQ(requests[0].text("volumeDriverOpts"), "{}");
  EXPECT_EQ(requests[0].text("volumeLabels"), "{}");
  EXPECT_EQ(requests[1].text("volumeDriverOpts"), R"({"size":"2G"})");
  EXPECT_EQ(requests[2].text("volumeDriverOpts"), R"({"size":"2G"})");
  // With more than one key the text is parsed before it is compared, so the order of the keys does
  // not matter.
  EXPECT_EQ(nlohmann::json::parse(requests[2].text("volumeLabels")),
            nlohmann::json({{"tier", ""}, {"a", "b=c"}}));
  // Empty parts do not count. "key=" and "=x" each have just one part, so the whole text becomes a
  // key with an empty value; "=a=b" has two, so it becomes a with the value b.
  EXPECT_EQ(nlohmann::json::parse(requests[3].text("volumeDriverOpts")),
            nlohmann::json({{"key=", ""}, {"=x", ""}, {"a", "b"}}));
}

TEST_F(ScriptedService, NetworkDeletionGoesOnPastARefusal) {
  // The client gets the list first and then deletes from it. This list holds both names asked for.
  server_.answer("networkList",
                 FakeReply().data("networkResources",
                                  listOf({network("default", true), network("web"), network("db")})));
  server_.answer("networkDelete", FakeReply());
  // Answers go by arrival, so this one meets whichever delete comes second.
  server_.answer("networkDelete", FakeReply::error("invalidState", "network is in use"));
  server_.answer("networkList", FakeReply().data("networkResources", listOf({network("default", true)})));
  server_.start();

  // "web" is given twice but must be deleted once, hence two deletes and not three.
  const auto result = container({"network", "delete", "web", "db", "web"});
  // One refusal makes the whole command fail, although the other network was deleted and its name
  // printed.
  EXPECT_EQ(result.exitStatus, 1);
  const auto deletes = server_.requestsFor("networkDelete");
  ASSERT_EQ(deletes.size(), 2u);
  // Both went out on the connection the list came on.
  EXPECT_EQ(deletes[0].connection, server_.requests().front().connection);
  EXPECT_EQ(deletes[1].connection, deletes[0].connection);
  // Which one was refused depends on which the service saw second.
  const std::string refused = deletes[1].text("networkId");
  const std::string deleted = deletes[0].text("networkId");
  EXPECT_EQ(result.standardOutput, deleted + "\n");
  const auto errors = linesOf(result.standardError);
  ASSERT_EQ(errors.size(), 2u) << result.standardError;
  // A refusal is logged by itself as it happens; the summary that follows names the networks that
  // failed and is the command's error.
  EXPECT_EQ(errors[0], "failed to delete network: [\"error\": invalidState: \"network is in use\", \"id\": " +
                           refused + "]");
  EXPECT_EQ(errors[1],
            "Error: internalError: \"delete failed for one or more networks: [\"" + refused + "\"]\"");

  // Only built-in networks: nothing to delete.
  const auto all = container({"network", "delete", "--all"});
  EXPECT_EQ(all.exitStatus, 0) << all.standardError;
  EXPECT_EQ(all.standardOutput, "");
  // Validation refuses before anything is sent.
  const auto conflict = container({"network", "delete", "-a", "web"});
  EXPECT_EQ(conflict.standardError,
            "Error: invalidArgument: \"explicitly supplied network name(s) conflict with the --all flag\"\n");
  // Still the two deletes of the first run: neither later command added one. The two lists belong
  // to the first run and to --all, so the conflicting call did not even ask for the list.
  EXPECT_EQ(server_.requestsFor("networkDelete").size(), 2u);
  EXPECT_EQ(server_.requestsFor("networkList").size(), 2u);
}

TEST_F(ScriptedService, PrunesLogARefusalAndGoOn) {
  // The container uses the network "used" and the volume "kept", so each prune has to leave one
  // entry alone.
  server_.answer("containerList", FakeReply().data("containers", containerUsing("used", "kept")));
  server_.answer("networkList",
                 FakeReply().data("networkResources", listOf({network("default", true), network("a"),
                                                              network("used"), network("b"), network("c")})));
  // Unlike the deletion above, a prune goes through the list in order, so these answers fall to a,
  // b and c, and b is the one refused.
  server_.answer("networkDelete", FakeReply());
  server_.answer("networkDelete", FakeReply::error("internalError", "bridge busy"));
  server_.answer("networkDelete", FakeReply());
  server_.answer(
      "volumeList",
      FakeReply().data("volumes", listOf({volume("kept"), volume("x"), volume("y"), volume("z")})));
  // The volume prune is a separate run and asks for the containers again.
  server_.answer("containerList", FakeReply().data("containers", containerUsing("used", "kept")));
  // Sizes for x, y and z in turn. A volume is measured before it is deleted, as its size could not
  // be asked for afterwards.
  server_.answer("volumeDiskUsage", FakeReply().uint64("volumeSize", 1500000));
  server_.answer("volumeDiskUsage", FakeReply::error("notFound", "gone"));
  server_.answer("volumeDiskUsage", FakeReply().uint64("volumeSize", 2000000));
  // Two answers for three candidates: y drops out when it cannot be measured, so these go to x and
  // z.
  server_.answer("volumeDelete", FakeReply());
  server_.answer("volumeDelete", FakeReply::error("invalidState", "busy"));
  server_.start();

  const auto networks = container({"network", "prune"});
  // A prune with a refusal still ends in 0, where network delete ends in 1.
  EXPECT_EQ(networks.exitStatus, 0) << networks.standardError;
  EXPECT_EQ(networks.standardOutput, "a\nc\n");
  EXPECT_EQ(networks.standardError,
            "failed to prune network: [\"error\": internalError: \"bridge busy\", \"id\": b]\n");
  std::vector<std::string> deleted;
  for (const auto& request : server_.requestsFor("networkDelete"))
    deleted.push_back(request.text("networkId"));
  // These are the attempts, so the refused b is among them. "default" and "used" were never tried.
  EXPECT_EQ(deleted, (std::vector<std::string>{"a", "b", "c"}));

  // x is measured and deleted; y cannot be measured and stays; z is
  // measured but refused, and its size is not counted.
  const auto volumes = container({"volume", "prune"});
  EXPECT_EQ(volumes.exitStatus, 0) << volumes.standardError;
  EXPECT_EQ(volumes.standardOutput, "x\n");
  // 1500000 bytes show as 1.5 MB, so the units are decimal. Had z been counted as well, the sum
  // would be 3500000 bytes, or 3.5 MB.
  EXPECT_EQ(
      linesOf(volumes.standardError),
      (std::vector<std::string>{"failed to prune volume: [\"error\": notFound: \"gone\", \"id\": y]",
                                "failed to prune volume: [\"error\": invalidState: \"busy\", \"id\": z]",
                                "Reclaimed 1.5 MB in disk space"}));
  std::vector<std::string> volumeDeletes;
  for (const auto& request : server_.requestsFor("volumeDelete"))
    volumeDeletes.push_back(request.text("volumeName"));
  EXPECT_EQ(volumeDeletes, (std::vector<std::string>{"x", "z"}));
}

TEST_F(ScriptedService, VolumePruneStopsWhenContainersCannotBeListed) {
  // x looks unused, and would be a candidate if the containers were known.
  server_.answer("volumeList", FakeReply().data("volumes", listOf({volume("x")})));
  // Without the containers the client cannot tell which volumes are in use, so it must give up and
  // not treat them all as unused.
  server_.answer("containerList", FakeReply::error("internalError", "store unreadable"));
  // The second pair of answers is for the second run, which finds neither volumes nor containers.
  server_.answer("volumeList", FakeReply().data("volumes", "[]"));
  server_.answer("containerList", FakeReply().data("containers", "[]"));
  server_.start();
  const auto result = container({"volume", "prune"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_NE(result.standardError.find("failed to list containers"), std::string::npos)
      << result.standardError;
  // The important part: no delete was sent for x.
  EXPECT_TRUE(server_.requestsFor("volumeDelete").empty());
  // Nothing to prune: the reclaimed line still comes, for zero bytes.
  const auto empty = container({"volume", "prune"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.standardError;
  EXPECT_EQ(empty.standardOutput, "");
  // Zero bytes are written as "Zero KB", on standard error like the other messages, so standard
  // output holds nothing but names of deleted volumes.
  EXPECT_EQ(empty.standardError, "Reclaimed Zero KB in disk space\n");
}

}  // namespace
