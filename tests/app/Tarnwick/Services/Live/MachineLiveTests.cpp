// A machine's life through the application's machine service on the real
// platform: made from an image in a TLS registry on 127.0.0.1, booted as the
// default machine, listed, a command run in its backing container, stopped
// and deleted.
#include <gtest/gtest.h>

#include "FacadePlatform.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "Tarnwick/Machine/MachineService.h"

namespace machinelivetests {

using namespace std::chrono_literals;

class MachineServiceLive : public facadetest::FacadePlatform {};

TEST_F(MachineServiceLive, CreateBootRunACommandStopAndDelete) {
  start();
  push("narvo/box:v1");
  const std::string image = reference("narvo/box:v1");

  std::vector<std::string> progress;
  MachineService::create(image, "dev", 1, "1g", true,
                         [&progress](const std::string& text) { progress.push_back(text); });
  EXPECT_EQ(progress, (std::vector<std::string>{"Fetching image…", "Creating machine…", "Booting…"}));

  auto machines = MachineService::list();
  ASSERT_EQ(machines.size(), 1u);
  const auto& machine = machines[0];
  EXPECT_EQ(machine.id, "dev");
  EXPECT_EQ(machine.statusRaw, "running");
  EXPECT_EQ(machine.imageReference, image);
  EXPECT_EQ(machine.cpus, 1);
  EXPECT_EQ(machine.memoryBytes, 1ULL << 30);
  EXPECT_TRUE(machine.isDefault);
  EXPECT_TRUE(machine.createdISO);
  ASSERT_TRUE(machine.containerId);

  const auto ran = ContainerService::exec(*machine.containerId,
                                          {"sh", "-c", "echo hello from the machine; exit 3"}, 60s, true);
  EXPECT_EQ(ran.exitCode, 3);
  EXPECT_EQ(ran.stdoutString(), "hello from the machine\n");

  MachineService::stop("dev");
  machines = MachineService::list();
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].statusRaw, "stopped");

  MachineService::delete_("dev");
  EXPECT_TRUE(MachineService::list().empty());
  try {
    MachineService::boot("dev");
    ADD_FAILURE() << "a deleted machine booted";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "machine boot dev");
    EXPECT_TRUE(error.message.starts_with("machine boot dev: ")) << error.message;
  }
}

}  // namespace machinelivetests
