// The machine shell on a real terminal (tmux), against protocol-level
// stand-ins of the machine service and the API server: a stopped machine is
// booted first, the shell process is the machine's init with "-s" as the
// machine's user, it starts in the current folder only inside the shared
// home, its exit status is the result, and the terminal comes back as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CommandText.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "TestSupport.h"
#include "TmuxSession.h"
#include "XPCTestSupport.h"

namespace machineshelltests {

using nlohmann::json;
using testsupport::FakeAPIServer;
using testsupport::FakeReply;
using testsupport::shellQuoted;

std::string machineSnapshot(ContainerResource::RuntimeStatus status, bool withContainer) {
  const MachineAPIClient::MachineConfiguration configuration(
      "dev",
      JSONCoding::decode<ContainerResource::ImageDescription>(
          R"({"reference":"narvo/box:v1","descriptor":{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
          R"("digest":"sha256:)" +
          std::string(64, '0') + R"(","size":1}})"),
      VantrelOCI::Platform::current(), MachineAPIClient::UserSetup{.username = "ada", .uid = 501, .gid = 20});
  MachineAPIClient::MachineSnapshot snapshot{
      configuration, status, ContainerPersistence::MachineConfig().with({{"home-mount", "rw"}})};
  if (withContainer) snapshot.containerId = "machine-dev";
  return JSONCoding::encode(snapshot);
}

class MachineShell : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("tmux");
    // As the shell's current directory reports it: no link on the way.
    base_ = std::filesystem::canonical(folders_.path());
    std::filesystem::create_directories(base_ / "bob" / "src");
    std::filesystem::create_directories(base_ / "bobby");
  }

  // Runs the shell of "dev" in `directory` with the home folder "<base>/bob"
  // on a terminal; types `keys` once the shell runs (when `runs`), and
  // returns the screen once the shell has ended.
  std::string shellIn(const std::string& directory, bool runs) {
    const std::string command =
        "cd " + shellQuoted(directory) +
        " && before=$(stty -g); env HOME=" + shellQuoted((base_ / "bob").string()) +
        " XDG_RUNTIME_DIR=" + shellQuoted(runtime_.path().string()) + " " +
        shellQuoted(MACHINE_SHELL_DRIVER) +
        " dev; echo exit=$?; [ \"$(stty -g)\" = \"$before\" ] && echo terminal=same; sleep 60";
    const testsupport::TmuxSession screen(100, 20, command);
    EXPECT_TRUE(screen.started()) << screen.error();
    if (runs) {
      EXPECT_TRUE(screen.waitFor([this](const testsupport::TmuxSession&) {
        for (const auto& request : containers_.requests())
          if (request.route == "containerStartProcess") return true;
        return false;
      })) << screen.screenText();
      screen.tmux({"send-keys", "-t", screen.name(), "-l", "hello machine"});
      EXPECT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
        return s.screenText().find("hello machine") != std::string::npos;
      })) << screen.screenText();
      screen.tmux({"send-keys", "-t", screen.name(), "C-d"});
    }
    EXPECT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
      return s.screenText().find("exit=") != std::string::npos;
    })) << screen.screenText();
    screen.waitFor([](const testsupport::TmuxSession& s) {
      return s.screenText().find("terminal=") != std::string::npos;
    });
    return screen.screenText();
  }

  std::vector<json> processesCreated(std::size_t count) {
    std::vector<json> processes;
    for (const auto& request : containers_.requests(count))
      if (request.route == "containerCreateProcess") {
        EXPECT_EQ(request.text("id"), "machine-dev");
        processes.push_back(json::parse(request.text("processConfig")));
      }
    return processes;
  }

  xpctest::RuntimeDirectory runtime_;
  testsupport::TemporaryDirectory folders_;
  std::filesystem::path base_;
  FakeAPIServer machines_{"com.veduv.container.core.machine-apiserver"};
  FakeAPIServer containers_;
};

TEST_F(MachineShell, AStoppedMachineIsBootedAndTheShellsStatusIsTheResult) {
  machines_.answer(
      "inspectMachine",
      FakeReply().data("snapshot", machineSnapshot(ContainerResource::RuntimeStatus::stopped, false)));
  machines_.answer(
      "bootMachine",
      FakeReply().data("snapshot", machineSnapshot(ContainerResource::RuntimeStatus::running, true)));
  machines_.answer(
      "inspectMachine",
      FakeReply().data("snapshot", machineSnapshot(ContainerResource::RuntimeStatus::running, true)));
  machines_.start();
  containers_.answer("containerCreateProcess", FakeReply().echoProcess());
  containers_.answer("containerStartProcess", FakeReply());
  for (int i = 0; i < 20; ++i) containers_.answer("containerResize", FakeReply());
  containers_.answer("containerWait", FakeReply().int64("exitCode", 7).afterProcessEnds());
  containers_.answer("containerCreateProcess", FakeReply::error("notFound", "no such container"));
  containers_.start();

  const std::string first = shellIn((base_ / "bob" / "src").string(), true);
  EXPECT_NE(first.find("exit=7"), std::string::npos) << first;
  EXPECT_NE(first.find("terminal=same"), std::string::npos) << first;
  // A running machine is not booted again; a failed process creation is the
  // failure, and the terminal is restored after it too.
  const std::string second = shellIn((base_ / "bobby").string(), false);
  EXPECT_NE(second.find("exit=99"), std::string::npos) << second;
  EXPECT_NE(second.find("failed to create process in container"), std::string::npos) << second;
  EXPECT_NE(second.find("terminal=same"), std::string::npos) << second;

  std::vector<std::string> routes;
  for (const auto& request : machines_.requests(3)) routes.push_back(request.route);
  EXPECT_EQ(routes, (std::vector<std::string>{"inspectMachine", "bootMachine", "inspectMachine"}));
  const auto processes = processesCreated(4);
  ASSERT_EQ(processes.size(), 2u);
  const json& shell = processes[0];
  EXPECT_EQ(shell["executable"], "/sbin.machine/init");
  EXPECT_EQ(shell["arguments"], json({"-s"}));
  EXPECT_EQ(shell["environment"], json({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "TERM=xterm-256color"}));
  EXPECT_EQ(shell["terminal"], true);
  EXPECT_EQ(shell["user"],
            json::parse(JSONCoding::encode(ContainerResource::ProcessConfiguration::User::id(501, 20))));
  EXPECT_EQ(shell["workingDirectory"], (base_ / "bob" / "src").string());
  // "bobby" only begins with the letters of the home folder "bob".
  EXPECT_EQ(processes[1]["workingDirectory"], "/home/ada");
}

}  // namespace machineshelltests
