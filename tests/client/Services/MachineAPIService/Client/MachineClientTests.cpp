// The machine client against a fake machine service: what goes over the
// wire for each operation and how its failures come back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../../../host/xpc/XPCTestSupport.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "Thrown.h"
#include "VantrelError/VantrelError.h"

using namespace MachineAPIClient;
using testsupport::FakeReply;

namespace {

// Each test scripts replies per route, starts the server and then calls a client, which takes no
// address and finds the server by the machine service's name. The runtime directory is declared
// before the server so that it exists when the server is built and outlasts it on destruction.
class MachineClientTest : public ::testing::Test {
 protected:
  xpctest::RuntimeDirectory runtime_;
  testsupport::FakeAPIServer server_{std::string(machineServiceName)};
};

// An error without a cause gives a fixed text, so a comparison fails with something readable
// instead of describing a null pointer.
std::string causeText(const VantrelError& error) {
  if (!error.cause) return "(no cause)";
  return describeError(error.cause);
}

// The boot configuration is encoded from the real type, so this text follows changes to its
// fields; the rest is written by hand and must be kept decodable.
const std::string snapshotJSON() {
  return R"({"configuration":{"id":"dev","image":{"reference":"alpine","descriptor":{"mediaType":"m",)"
         R"("digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000","size":1}},)"
         R"("platform":{"os":"linux","architecture":"arm64"},"userSetup":{"username":"ada","uid":1,"gid":1}},)"
         R"("status":"stopped","bootConfig":)" +
         JSONCoding::encode(ContainerPersistence::MachineConfig()) + "}";
}

TEST_F(MachineClientTest, ListReadsMachinesAndToleratesTheirAbsence) {
  // Replies to one route are used up in the order they were scripted: one machine, then no
  // "machines" value, then an object where an array belongs.
  server_.answer("listMachine", FakeReply().data("machines", "[" + snapshotJSON() + "]"));
  server_.answer("listMachine", FakeReply());
  server_.answer("listMachine", FakeReply().data("machines", "{}"));
  server_.start();
  const MachineClient client;
  const auto machines = client.list();
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].id(), "dev");
  EXPECT_TRUE(client.list().empty());
  // The text "{}" is valid JSON of the wrong shape, so it must fail, unlike the missing value
  // before it, which reads as an empty list. The decoding error stays reachable as the cause and
  // names the expected array.
  const auto error = testsupport::thrownBy<VantrelError>([&] { client.list(); });
  EXPECT_EQ(error.message, "failed to list container machines");
  EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
  EXPECT_NE(causeText(error).find("Array"), std::string::npos) << causeText(error);
  EXPECT_EQ(server_.requests(3)[0].route, "listMachine");
}

TEST_F(MachineClientTest, RequestValues) {
  server_.answer("bootMachine", FakeReply().data("snapshot", snapshotJSON()));
  server_.answer("bootMachine", FakeReply().data("snapshot", snapshotJSON()));
  server_.answer("createMachine", FakeReply());
  server_.answer("createMachine", FakeReply());
  server_.answer("getDefault", FakeReply());
  server_.answer("getDefault", FakeReply().string("id", "dev"));
  server_.start();
  const MachineClient client;
  client.boot(std::nullopt, {});
  client.boot("dev", {{"A", "1"}});
  const MachineConfiguration configuration(
      "dev",
      JSONCoding::decode<ContainerResource::ImageDescription>(
          R"({"reference":"alpine","descriptor":{"mediaType":"m","digest":"sha256:)" + std::string(64, '0') +
          R"(","size":1}})"),
      VantrelOCI::Platform("arm64", "linux"), UserSetup{.username = "ada", .uid = 1, .gid = 1});
  client.create(configuration, std::nullopt, ContainerPersistence::MachineConfig());
  client.create(configuration, MachineResources{.shell = "/bin/sh"}, ContainerPersistence::MachineConfig());
  // A reply without an "id" means that no default is set, and is not a failure.
  EXPECT_EQ(client.getDefault(), std::nullopt);
  EXPECT_EQ(client.getDefault(), "dev");

  // The requests are indexed in call order: 0 and 1 are the boots, 2 and 3 the creates, 4 and 5
  // the default lookups.
  const auto requests = server_.requests(6);
  ASSERT_EQ(requests.size(), 6u);
  // An absent machine name leaves the key out, while an empty environment is still sent, as "{}".
  EXPECT_FALSE(requests[0].has("id"));
  EXPECT_EQ(requests[0].type("dynamicEnv"), "data");
  EXPECT_EQ(requests[0].text("dynamicEnv"), "{}");
  EXPECT_EQ(requests[1].text("id"), "dev");
  EXPECT_EQ(requests[1].text("dynamicEnv"), R"({"A":"1"})");
  EXPECT_FALSE(requests[2].has("machineResources"));
  EXPECT_EQ(requests[2].type("machineConfig"), "data");
  EXPECT_EQ(requests[2].type("bootConfig"), "data");
  // The encoder fills in schema version 1 by default and escapes the slashes, so /bin/sh travels
  // as \/bin\/sh.
  EXPECT_EQ(requests[3].text("machineResources"), R"({"schemaVersion":1,"shell":"\/bin\/sh"})");
}

TEST_F(MachineClientTest, FailuresCarryTheOperationAndTheirCause) {
  // The first three replies report success but lack the value that the operation needs, so the
  // client itself has to raise the cause. The fourth carries an error from the service, which must
  // come through as the cause unchanged.
  server_.answer("bootMachine", FakeReply());
  server_.answer("inspectMachine", FakeReply());
  server_.answer("logsMachine", FakeReply());
  server_.answer("deleteMachine", FakeReply::error("notFound", "machine dev not found"));
  server_.start();
  const MachineClient client;
  struct Case {
    std::function<void()> call;
    std::string message;
    std::string cause;
  } cases[] = {
      {[&] { client.boot("dev", {}); }, "failed to boot container machine",
       R"(internalError: "missing snapshot in response")"},
      {[&] { client.inspect("dev"); }, "failed to inspect container machine",
       R"(internalError: "missing snapshot in response")"},
      {[&] { client.logs("dev"); }, "failed to get logs for container machine dev",
       R"(internalError: "no log fds returned")"},
      {[&] { client.delete_("dev"); }, "failed to delete container machine",
       R"(notFound: "machine dev not found")"},
      // Never scripted: the service's own refusal.
      {[&] { client.stop("dev"); }, "failed to stop container machine", ""},
  };
  for (const auto& [call, message, cause] : cases) {
    const auto error = testsupport::thrownBy<VantrelError>(call);
    // Callers see internalError for every operation here. The service's own code, such as notFound
    // for delete, is found only in the cause.
    EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
    EXPECT_EQ(error.message, message);
    // An empty expected cause skips this check: for stop, only the code and the message are fixed.
    if (!cause.empty()) {
      EXPECT_EQ(causeText(error), cause) << message;
    }
  }
}

// A list that lacks the boot log is refused by name, never read past.
TEST_F(MachineClientTest, LogsNeedBothFiles) {
  // The first reply holds one file and the second holds two, so the same call fails once and then
  // succeeds.
  server_.answer("logsMachine", FakeReply().filesHolding("logs", {"out\n"}));
  server_.answer("logsMachine", FakeReply().filesHolding("logs", {"out\n", "booted\n"}));
  server_.start();
  const MachineClient client;
  const auto error = testsupport::thrownBy<VantrelError>([&] { client.logs("dev"); });
  EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
  EXPECT_EQ(error.message, "failed to get logs for container machine dev");
  // The message above is the one that a reply with no files gives; only the cause tells a missing
  // boot log from missing logs altogether.
  EXPECT_EQ(causeText(error), R"(internalError: "no boot log fd returned")");

  const auto logs = client.logs("dev");
  // Index 1 is the boot log, after the machine's output at index 0. Up to 64 bytes are asked for,
  // more than the 7 of "booted\n", so the comparison would also show extra content.
  const auto boot = logs[1].read(64);
  EXPECT_EQ(std::string(boot.begin(), boot.end()), "booted\n");
}

}  // namespace
