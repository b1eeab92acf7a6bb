// A sandbox whose init filesystem holds the guest agent, booted through the
// VM layer, with the agent dialled and set up; and what the tests need to
// run container processes in it: a busybox root filesystem on a block
// device, runtime specs, and host ports for standard streams.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SandboxFixture.h"
#include "Vantrel/Revovid.h"
#include "Vantrel/VZVirtualMachineInstance.h"

namespace agenttests {

// The files of the init filesystem, written below `staging`.
void stageAgentInitFilesystem(const std::filesystem::path& staging);
// The init filesystem: the agent at /sbin/revovid with the libraries it
// loads, runc, busybox, and ip from iproute2. Made once per test suite.
std::filesystem::path agentInitImage(const testsupport::SandboxFixture& fixture);

// A busybox root filesystem image of its own for one test.
std::filesystem::path busyboxRootImage(const testsupport::SandboxFixture& fixture, const std::string& name);

class AgentGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  // The VM's network interfaces; none unless a test needs them.
  virtual std::vector<std::shared_ptr<Vantrel::Interface>> interfaces() { return {}; }
  // Further storage of the VM (shared directories, disks); none unless a test needs it.
  virtual std::vector<Vantrel::Mount> shares() { return {}; }

  // The guest path of container `id`'s root filesystem.
  static std::string rootfsPath(const std::string& id) { return "/run/container/" + id + "/rootfs"; }
  // Mounts the test's busybox block device as the root of container `id`.
  void mountContainerRoot(const std::string& id);
  // The runtime spec of a container process in `id`'s root: its own
  // namespaces (the guest's network), control groups and a 256 MiB limit.
  static VantrelOCI::Spec containerSpec(const std::string& id, std::vector<std::string> args,
                                        bool terminal = false);
  // A process in the guest's own root and namespaces.
  static VantrelOCI::Spec guestSpec(std::vector<std::string> args);

  // A fresh host port the guest may connect to.
  std::uint32_t nextPort() { return port_++; }

  struct Output {
    std::string standardOutput;
    std::string standardError;
    std::int32_t exitCode = -1;
  };
  // Creates, starts, waits for and deletes a process whose output the host collects.
  Output run(const std::string& id, const std::string& containerID, const VantrelOCI::Spec& spec);
  // Mounts container `id`'s root and starts its first process, a shell that
  // says "ready" and then sleeps; returns once it has said so. The output
  // port's listener lives as long as the test.
  void startIdleContainer(const std::string& id);
  // The standard output of a program run in the guest's own root and namespaces.
  std::string inGuest(std::vector<std::string> args);

  static std::unique_ptr<testsupport::SandboxFixture> fixture_;
  static std::filesystem::path initImage_;
  std::shared_ptr<Vantrel::VZVirtualMachineInstance> vm;
  std::shared_ptr<Vantrel::Revovid> agent;
  std::filesystem::path rootImage;
  std::filesystem::path bootLog;

 private:
  std::uint32_t port_ = 268435456;
  std::vector<std::shared_ptr<Vantrel::VsockListener>> idleOutputs_;
};

// Everything that arrives on the connection until its end, at most `limit`.
std::string readAll(const VantrelOS::FileHandle& connection,
                    std::chrono::seconds limit = std::chrono::seconds(30));
// Reads until `text` has arrived (or `limit` passed); what arrived.
std::string readUntil(const VantrelOS::FileHandle& connection, const std::string& text,
                      std::chrono::seconds limit = std::chrono::seconds(30));
void writeAll(const VantrelOS::FileHandle& connection, const std::string& text);
// The next connection within 30 seconds.
VantrelOS::FileHandle accept(Vantrel::VsockListener& listener);

}  // namespace agenttests
