/*
 * Checks the network and volume clients against a scripted server: the keys and types they send,
 * the values they read and the errors they raise. Replies are queued by route before start, and
 * the client calls then use them up in order. The two clients differ in their connections: a
 * NetworkClient object and its copies share one, while the static volume calls open a new one each
 * time. Delayed replies tell the short limit on listing networks from the longer ones on creating
 * and deleting.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ClientTestSupport.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/Constants.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"

using namespace ContainerAPIClient;
using namespace ContainerResource;
using namespace clienttests;
using namespace std::chrono_literals;
using testsupport::FakeReply;

namespace {

// Shared by list, get and builtin, since all three fail with the same message when the server is
// slow.
const std::string networkListTimeout = "XPC timeout for request to com.veduv.container.apiserver/networkList";

NetworkClient apiServerNetworks() {
  return NetworkClient(NetworkClient::defaultServiceIdentifier);
}

using NetworkClientTest = APIServerTest;
using ClientVolumeTest = APIServerTest;

// Pins names that are compared or sent as plain text, where a changed spelling would still
// compile.
TEST(NetworkClientNames, FixedNetworkNamesAndTheKeychainDomain) {
  EXPECT_EQ(NetworkClient::defaultServiceIdentifier, "com.veduv.container.apiserver");
  EXPECT_EQ(NetworkClient::defaultNetworkName, "default");
  EXPECT_EQ(NetworkClient::noNetworkName, "none");
  EXPECT_EQ(Constants::keychainID, "com.veduv.container.registry");
}

TEST_F(NetworkClientTest, CreateSendsTheConfigurationAndReadsTheNewNetwork) {
  // 1500 ms is longer than the one second allowed for listing, so this create succeeds only if it
  // has a longer limit of its own.
  server_.answer("networkCreate",
                 FakeReply().data("networkResource", networkJSON("backend", false)).after(1500ms));
  server_.answer("networkCreate", FakeReply());
  server_.start();
  auto client = apiServerNetworks();
  NetworkConfiguration configuration("backend", NetworkMode::hostOnly, VantrelExtras::CIDRv4("10.1.0.0/16"),
                                     std::nullopt, ResourceLabels(), "container-network-vmnet", {});
  EXPECT_EQ(client.create(configuration).id(), "backend") << "a create reply may take longer than a list";
  // An empty reply to a create is reported as invalidArgument, unlike the volume client, which
  // raises a VolumeError.
  auto missing = thrownBy([&] { client.create(configuration); });
  EXPECT_EQ(missing, VantrelError(VantrelError::Code::invalidArgument, "network configuration not received"));

  const auto request = server_.requests(2).front();
  EXPECT_EQ(request.type("networkId"), "string");
  EXPECT_EQ(request.text("networkId"), "backend");
  EXPECT_EQ(request.type("networkConfig"), "data");
  // The configuration is parsed and three members are looked at, so further members and their
  // order are left open.
  const auto sent = JSONCoding::parse(request.text("networkConfig"));
  EXPECT_EQ(sent["name"], "backend");
  EXPECT_EQ(sent["mode"], "hostOnly");
  EXPECT_EQ(sent["ipv4Subnet"], "10.1.0.0/16");
}

TEST_F(NetworkClientTest, ListGetAndBuiltinReadTheServersOrder) {
  // A network that is not built in comes first, followed by two that are. This tells taking the
  // first entry from taking the first built-in one.
  const std::string listed =
      jsonArray({networkJSON("alpha", false), networkJSON("first", true), networkJSON("second", true)});
  // Four filled replies serve list, the two get calls and the first builtin. The two empty ones
  // after them serve the last get and builtin.
  for (int reply = 0; reply < 4; ++reply)
    server_.answer("networkList", FakeReply().data("networkResources", listed));
  server_.answer("networkList", FakeReply());
  server_.answer("networkList", FakeReply());
  server_.start();
  auto client = apiServerNetworks();
  const auto all = client.list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id(), "alpha");
  EXPECT_EQ(all[2].id(), "second");
  EXPECT_EQ(client.get("second").id(), "second");
  // Names are matched with regard to case, and the message repeats the name as it was asked for.
  auto wrongCase = thrownBy([&] { client.get("Second"); });
  EXPECT_EQ(wrongCase, VantrelError(VantrelError::Code::notFound, "network Second not found"));
  // alpha is passed over because it is not built in, and of the two that are, the earlier in the
  // server's order wins.
  EXPECT_EQ(client.builtin()->id(), "first");

  // A reply without networks is an empty list.
  auto missing = thrownBy([&] { client.get("default"); });
  EXPECT_EQ(missing, VantrelError(VantrelError::Code::notFound, "network default not found"));
  EXPECT_FALSE(client.builtin().has_value());
  // Even get sends no name: it fetches the whole list and searches it on the client's side.
  for (const auto& request : server_.requests(6)) EXPECT_TRUE(request.values.empty());
}

TEST_F(NetworkClientTest, ListingGivesUpAfterOneSecond) {
  // The replies come after 2.5 seconds, well past the upper bound below, so a call that waited for
  // its reply would fail the timing check as well as the error check.
  for (int reply = 0; reply < 3; ++reply)
    server_.answer("networkList", FakeReply().data("networkResources", "[]").after(2500ms));
  server_.start();
  auto client = apiServerNetworks();
  const std::vector<std::function<void()>> calls = {[&] { client.list(); }, [&] { client.get("default"); },
                                                    [&] { client.builtin(); }};
  for (const auto& call : calls) {
    const auto start = std::chrono::steady_clock::now();
    auto error = thrownBy(call);
    const auto waited = std::chrono::steady_clock::now() - start;
    // At least one second shows that the call did not give up early, and less than two that it did
    // not wait longer than the limit. The steady clock keeps changes of the system time out of the
    // measurement.
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(error, VantrelError(VantrelError::Code::internalError, networkListTimeout));
  }
}

TEST_F(NetworkClientTest, DeleteSendsTheIdAndCopiesShareTheConnection) {
  // As with create, a delay beyond the listing limit shows that deleting is allowed more time.
  server_.answer("networkDelete", FakeReply().after(1500ms));
  server_.answer("networkDelete", FakeReply::error("invalidState", "network backend is in use"));
  server_.start();
  auto client = apiServerNetworks();
  // The copy makes the second call, and the connection numbers compared at the end show that it
  // reuses the first client's connection.
  auto copy = client;
  client.delete_("backend");
  auto inUse = thrownBy([&] { copy.delete_("backend"); });
  EXPECT_EQ(inUse, VantrelError(VantrelError::Code::invalidState, "network backend is in use"));
  EXPECT_FALSE(inUse.cause);

  const auto requests = server_.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type("networkId"), "string");
  EXPECT_EQ(requests[0].text("networkId"), "backend");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(ClientVolumeTest, CreateSendsEveryKeyEvenEmptyMaps) {
  server_.answer("volumeCreate", FakeReply().data("volume", recordFixture("volume-configuration.json")));
  server_.answer("volumeCreate", FakeReply().data("volume", recordFixture("volume-configuration.json")));
  server_.answer("volumeCreate", FakeReply());
  server_.start();
  EXPECT_EQ(ClientVolume::create("data", "local", {}, {}).name, "data");
  ClientVolume::create("data", "local", {{"size", "10G"}}, {{"tier", "db"}});
  // A reply without a volume becomes a VolumeError, so thrownBy is told to expect that type.
  auto missing = thrownBy<VolumeError>([] { ClientVolume::create("data", "local", {}, {}); });
  EXPECT_EQ(missing.kind(), VolumeError::Kind::storageError);
  EXPECT_EQ(missing.value(), "invalid response from server");

  const auto requests = server_.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].text("volumeName"), "data");
  EXPECT_EQ(requests[0].type("volumeDriver"), "string");
  EXPECT_EQ(requests[0].text("volumeDriver"), "local");
  EXPECT_EQ(requests[0].type("volumeDriverOpts"), "data");
  // Empty maps are sent as {} and not left out, so the server finds both keys in either case.
  EXPECT_EQ(requests[0].text("volumeDriverOpts"), "{}");
  EXPECT_EQ(requests[0].text("volumeLabels"), "{}");
  EXPECT_EQ(requests[1].text("volumeDriverOpts"), R"({"size":"10G"})");
  EXPECT_EQ(requests[1].text("volumeLabels"), R"({"tier":"db"})");
}

TEST_F(ClientVolumeTest, InspectListUsageAndDeleteReadWhatTheReplyHas) {
  // Replies are queued per route, in pairs of a filled and an empty one, except for the single
  // delete. The calls below take the filled one first.
  server_.answer("volumeInspect", FakeReply().data("volume", recordFixture("volume-configuration.json")));
  server_.answer("volumeInspect", FakeReply());
  server_.answer("volumeList",
                 FakeReply().data("volumes", "[" + recordFixture("volume-configuration.json") + "]"));
  server_.answer("volumeList", FakeReply());
  server_.answer("volumeDiskUsage", FakeReply().uint64("volumeSize", 4096));
  server_.answer("volumeDiskUsage", FakeReply());
  server_.answer("volumeDelete", FakeReply());
  server_.start();

  EXPECT_EQ(ClientVolume::inspect("data").source, "/var/lib/narvo/volumes/data/volume.img");
  // For inspect, a reply without a volume means that there is none, and the error carries the name
  // that was asked for.
  auto missing = thrownBy<VolumeError>([] { ClientVolume::inspect("Data-2"); });
  EXPECT_EQ(missing.kind(), VolumeError::Kind::volumeNotFound);
  EXPECT_EQ(missing.value(), "Data-2");
  EXPECT_EQ(ClientVolume::list().size(), 1u);
  EXPECT_TRUE(ClientVolume::list().empty());
  EXPECT_EQ(ClientVolume::volumeDiskUsage("data"), 4096u);
  // A reply without a size counts as zero bytes rather than as an error, unlike the missing volume
  // in inspect.
  EXPECT_EQ(ClientVolume::volumeDiskUsage("data"), 0u);
  ClientVolume::delete_("data");

  const auto requests = server_.requests(7);
  // Stops the test here on a wrong count, because the checks below index up to 6.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[1].text("volumeName"), "Data-2");
  EXPECT_TRUE(requests[2].values.empty());
  EXPECT_EQ(requests[4].type("volumeName"), "string");
  EXPECT_EQ(requests[6].route, "volumeDelete");
  EXPECT_EQ(requests[6].text("volumeName"), "data");
  // Each call opens a connection of its own.
  for (std::size_t index = 1; index < requests.size(); ++index)
    EXPECT_NE(requests[index].connection, requests[index - 1].connection);
}

// An error sent by the server stays a VantrelError with its own code and text. Even notFound is
// not turned into the VolumeError that an empty inspect reply gives.
TEST_F(ClientVolumeTest, ServerErrorsPassUnchanged) {
  server_.answer("volumeInspect", FakeReply::error("notFound", "volume data not found"));
  server_.answer("volumeDelete", FakeReply::error("invalidState", "volume data is in use"));
  server_.start();
  EXPECT_EQ(thrownBy([] { ClientVolume::inspect("data"); }),
            VantrelError(VantrelError::Code::notFound, "volume data not found"));
  EXPECT_EQ(thrownBy([] { ClientVolume::delete_("data"); }),
            VantrelError(VantrelError::Code::invalidState, "volume data is in use"));
}

}  // namespace
