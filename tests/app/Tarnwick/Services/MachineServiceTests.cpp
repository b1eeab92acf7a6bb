// The machine service against a protocol-level stand-in of the machine
// service: the records it lists, the name rule checked before anything is
// asked, how each failure is named, what a settings change sends, and where
// a shell starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Machine/MachineService.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "XPCTestSupport.h"

namespace machineservicetests {

using ContainerPersistence::MachineConfig;
using Tarnwick::MachineRecord;
using testsupport::FakeAPIServer;
using testsupport::FakeReply;

// A fake API server plays the machine service, and the tests compare what MachineService returns,
// throws and sends with the replies prepared for it. A test builds snapshots as JSON with
// snapshotJSON, queues replies by route, starts the server and only then calls MachineService;
// afterwards it may read back the recorded requests. Replies for one route are used in the order
// they were queued, so the order of the calls in a test matters. The last test needs no server,
// because the choice of a shell's folder depends on its arguments alone.
std::string snapshotJSON(const std::string& name, ContainerResource::RuntimeStatus status,
                         const MachineConfig& bootConfig, bool withDetails) {
  // The platform is given as "x86_64" but reads "linux/amd64" in the records below, so the
  // architecture name is normalised on the way.
  const MachineAPIClient::MachineConfiguration configuration(
      name,
      JSONCoding::decode<ContainerResource::ImageDescription>(
          R"({"reference":"127.0.0.1:5000/narvo/box:v1","descriptor":{"mediaType":)"
          R"("application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
          std::string(64, '0') + R"(","size":1}})"),
      VantrelOCI::Platform("x86_64", "linux"),
      MachineAPIClient::UserSetup{.username = "ada", .uid = 501, .gid = 20});
  MachineAPIClient::MachineSnapshot snapshot{configuration, status, bootConfig};
  // Without details the optional members stay unset, and the record must then show them as absent
  // rather than as zero or empty text.
  if (withDetails) {
    // 2025-01-02T03:04:05Z and an hour later, as seconds since 2001-01-01.
    snapshot.createdDate = JSONCoding::Date{757479845};
    // 757479845 + 3600 = 757483445, which the running record must show as 04:04:05Z against
    // 03:04:05Z for its creation.
    snapshot.startedDate = JSONCoding::Date{757483445};
    snapshot.containerId = "machine-" + name;
    snapshot.ipAddress = "192.168.64.3";
    snapshot.diskSize = 123456789;
  }
  return JSONCoding::encode(snapshot);
}

class MachineServiceTest : public ::testing::Test {
 protected:
  // Members are made from top to bottom: roots_ has to exist before the variables that take paths
  // in it, and the server comes last, so it is the first to be destroyed.
  xpctest::RuntimeDirectory runtime_;
  testsupport::TemporaryDirectory roots_;
  testsupport::ScopedEnvironmentVariable appRoot_{"CONTAINER_APP_ROOT", (roots_ / "app").string()};
  testsupport::ScopedEnvironmentVariable installRoot_{"CONTAINER_INSTALL_ROOT",
                                                      (roots_ / "install").string()};
  // The server takes the name under which the client looks for the machine service. Each test
  // queues its replies before it calls start().
  FakeAPIServer machines_{"com.veduv.container.core.machine-apiserver"};
};

TEST_F(MachineServiceTest, ListGivesSortedFlatRecordsWithTheDefaultMarked) {
  // The two settings differ in every value, so a record that took its numbers from the wrong
  // machine would not compare equal.
  const MachineConfig shared(4, ContainerPersistence::MemorySize("2g"), MachineConfig::HomeMountOption::rw);
  const MachineConfig unshared(1, ContainerPersistence::MemorySize("1g"),
                               MachineConfig::HomeMountOption::none);
  // The reply lists b before a, so the order a, b in the result can only come from sorting in
  // MachineService::list.
  machines_.answer(
      "listMachine",
      FakeReply().data(
          "machines", "[" + snapshotJSON("b", ContainerResource::RuntimeStatus::running, shared, true) + "," +
                          snapshotJSON("a", ContainerResource::RuntimeStatus::stopped, unshared, false) +
                          "]"));
  machines_.answer("getDefault", FakeReply().string("id", "b"));
  // The second listing: the default cannot be asked for.
  machines_.answer(
      "listMachine",
      FakeReply().data(
          "machines",
          "[" + snapshotJSON("a", ContainerResource::RuntimeStatus::stopped, unshared, false) + "]"));
  machines_.answer("getDefault", FakeReply::error("internalError", "default store unreadable"));
  // The third listing fails at its first question, the machines themselves, and unlike an
  // unreadable default this must reach the caller.
  machines_.answer("listMachine", FakeReply::error("internalError", "store unreadable"));
  machines_.start();

  const auto records = MachineService::list();
  ASSERT_EQ(records.size(), 2u);
  // "1g" becomes 1 << 30 = 1073741824 bytes. This machine has no details, so its address, disk
  // size, dates and container are all absent.
  EXPECT_EQ(records[0], (MachineRecord{.id = "a",
                                       .statusRaw = "stopped",
                                       .imageReference = "127.0.0.1:5000/narvo/box:v1",
                                       .ipAddress = std::nullopt,
                                       .cpus = 1,
                                       .memoryBytes = 1ULL << 30,
                                       .diskSize = std::nullopt,
                                       .createdISO = std::nullopt,
                                       .startedISO = std::nullopt,
                                       .platform = "linux/amd64",
                                       .homeMount = "none",
                                       .containerId = std::nullopt,
                                       .isDefault = false}));
  // "2g" becomes 2 << 30 = 2147483648 bytes, and the seconds since 2001 come out as ISO text in
  // UTC. The default mark follows the id "b" that getDefault returned.
  EXPECT_EQ(records[1], (MachineRecord{.id = "b",
                                       .statusRaw = "running",
                                       .imageReference = "127.0.0.1:5000/narvo/box:v1",
                                       .ipAddress = "192.168.64.3",
                                       .cpus = 4,
                                       .memoryBytes = 2ULL << 30,
                                       .diskSize = 123456789,
                                       .createdISO = "2025-01-02T03:04:05Z",
                                       .startedISO = "2025-01-02T04:04:05Z",
                                       .platform = "linux/amd64",
                                       .homeMount = "rw",
                                       .containerId = "machine-b",
                                       .isDefault = true}));

  // Failing to learn the default costs only the mark: the machine is still listed and no error is
  // thrown.
  const auto withoutDefault = MachineService::list();
  ASSERT_EQ(withoutDefault.size(), 1u);
  EXPECT_FALSE(withoutDefault[0].isDefault);

  const CLIError error = testsupport::thrownBy<CLIError>([] { MachineService::list(); });
  EXPECT_EQ(error.command, "machine list");
  EXPECT_TRUE(error.message.starts_with("machine list: ")) << error.message;
  // The client's own wording must survive inside the message, after the "machine list: " prefix.
  EXPECT_NE(error.message.find("failed to list container machines"), std::string::npos) << error.message;
}

TEST_F(MachineServiceTest, AnInvalidNameIsRefusedBeforeAnythingIsAsked) {
  // A reply is ready on purpose: if a bad name got through, the request would be answered and
  // recorded, and the checks below would notice it.
  machines_.answer("createMachine", FakeReply());
  machines_.start();
  // The names break the rule in different ways: a single character is too short, 64 are too long,
  // a hyphen may not come first, and a blank is not allowed at all. They share one message, which
  // quotes the name as given.
  for (const std::string& name :
       {std::string("x"), std::string(64, 'a'), std::string("-dev"), std::string("dev box")}) {
    std::vector<std::string> progress;
    const CLIError error = testsupport::thrownBy<CLIError>([&] {
      MachineService::create("127.0.0.1:5000/narvo/box:v1", name, std::nullopt, std::nullopt, false,
                             [&progress](const std::string& text) { progress.push_back(text); });
    });
    EXPECT_EQ(error.command, "machine create");
    EXPECT_EQ(error.message,
              "\"" + name + "\" is not a valid machine name (letters, digits, and . _ - only)");
    EXPECT_EQ(error.exitCode, -1);
    // The check comes before the first progress text, so a caller showing progress has nothing to
    // take back.
    EXPECT_TRUE(progress.empty());
  }
  // Looked at once after the loop, this covers all four attempts.
  EXPECT_TRUE(machines_.requests().empty());
}

TEST_F(MachineServiceTest, EachLifecycleFailureNamesItsCommand) {
  // The four routes fail with the same text, so only the command in the error can tell the caller
  // which action failed.
  machines_.answer("bootMachine", FakeReply::error("notFound", "machine dev not found"));
  machines_.answer("stopMachine", FakeReply::error("notFound", "machine dev not found"));
  machines_.answer("deleteMachine", FakeReply::error("notFound", "machine dev not found"));
  machines_.answer("setDefault", FakeReply::error("notFound", "machine dev not found"));
  machines_.start();
  const std::pair<std::string, std::function<void()>> calls[] = {
      {"machine boot dev", [] { MachineService::boot("dev"); }},
      {"machine stop dev", [] { MachineService::stop("dev"); }},
      {"machine delete dev", [] { MachineService::delete_("dev"); }},
      {"machine set-default dev", [] { MachineService::setDefault("dev"); }},
  };
  for (const auto& [command, call] : calls) {
    const CLIError error = testsupport::thrownBy<CLIError>(call);
    EXPECT_EQ(error.command, command);
    // The command appears twice, in its own field and at the start of the message, so the message
    // makes sense when shown alone.
    EXPECT_TRUE(error.message.starts_with(command + ": ")) << error.message;
    EXPECT_NE(error.message.find("machine dev not found"), std::string::npos) << error.message;
    EXPECT_EQ(error.exitCode, -1);
  }
  // The size is asserted before the loop: with no requests recorded, the loop would check nothing
  // and pass.
  const auto requests = machines_.requests(4);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request.text("id"), "dev");
}

TEST_F(MachineServiceTest, SettingsChangesSendTheCurrentSettingsWithTheOverrides) {
  const MachineConfig current(2, ContainerPersistence::MemorySize("4g"), MachineConfig::HomeMountOption::ro);
  const std::string snapshot = snapshotJSON("dev", ContainerResource::RuntimeStatus::stopped, current, false);
  // Three changes are tried and each first reads the current settings, hence three snapshots. Only
  // two setConfig replies follow, because the third change is refused before it is sent.
  for (int i = 0; i < 3; ++i) machines_.answer("inspectMachine", FakeReply().data("snapshot", snapshot));
  machines_.answer("setConfig", FakeReply());
  machines_.answer("setConfig", FakeReply());
  machines_.start();

  // With no overrides the settings still go out, unchanged: 2 CPUs, "4g" and a read-only home.
  MachineService::setConfig("dev", std::nullopt, std::nullopt, std::nullopt);
  MachineService::setConfig("dev", 6, "8g", "none");
  // An empty text is a given value, not a missing one: nullopt keeps the current home mount, while
  // "" is parsed as an option and refused.
  const CLIError refused =
      testsupport::thrownBy<CLIError>([] { MachineService::setConfig("dev", std::nullopt, "", ""); });
  EXPECT_EQ(refused.command, "machine set dev");
  EXPECT_TRUE(refused.message.starts_with("machine set dev: ")) << refused.message;
  EXPECT_NE(refused.message.find("invalid home mount option ''"), std::string::npos) << refused.message;

  std::vector<MachineConfig> sent;
  // Five requests are expected: three reads and two changes. Only the changes carry a bootConfig
  // to decode.
  for (const auto& request : machines_.requests(5))
    if (request.route == "setConfig")
      sent.push_back(JSONCoding::decode<MachineConfig>(request.text("bootConfig")));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], current);
  EXPECT_EQ(sent[1],
            MachineConfig(6, ContainerPersistence::MemorySize("8g"), MachineConfig::HomeMountOption::none));
}

// The arguments are whether the home is shared, the host's home, the current folder and the
// machine's home, which is the fallback.
TEST(MachineShellFolder, TheShellStartsInTheCurrentFolderOnlyInsideASharedHome) {
  struct Case {
    bool homeShared;
    std::string currentDirectory;
    std::string expected;
  };
  // The comparison must end at a folder boundary. "/home/bob/src/app" has a slash after the nine
  // characters of "/home/bob" and is kept; "/home/bobby" has a "b" there and falls back to
  // "/home/ada". The home itself counts as inside. When the home is not shared, even a folder
  // within it falls back, since the machine cannot see it.
  const Case cases[] = {
      {true, "/home/bob", "/home/bob"},       {true, "/home/bob/src/app", "/home/bob/src/app"},
      {true, "/home/bobby/src", "/home/ada"},  // shares the letters, not the folder
      {true, "/home/bobby", "/home/ada"},     {true, "/srv/www", "/home/ada"},
      {false, "/home/bob/src", "/home/ada"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        MachineService::shellWorkingDirectory(c.homeShared, "/home/bob", c.currentDirectory, "/home/ada"),
        c.expected)
        << c.currentDirectory << (c.homeShared ? " shared" : " not shared");
}

}  // namespace machineservicetests
