// Mounts a container asks for, as its own process sees them: a volume (an
// ext4 disk of the guest, which only the host side may mount), bind mounts
// of a share with and without "ro", and the agent's file calls on a running
// container's paths, which reach its mounts.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelError/VantrelError.h"
#include "sandbox/Settings.h"

namespace mounttests {

namespace fs = std::filesystem;
using agenttests::AgentGuest;
using testing::HasSubstr;

// A guest with an empty ext4 volume disk beside its root disk, and a
// writable share mounted at /run/virtiofs.
class AgentMounts : public AgentGuest {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_SANDBOXES();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    volume_ = fixture_->root() / (name + "-volume.ext4");
    testsupport::runExpectingSuccess({"mkfs.ext4", "-q", "-F", volume_.string(), "16M"});
    share_ = fixture_->root() / (name + "-share");
    fs::create_directories(share_);
    const auto guest = sandbox::Settings::current().guestIds;
    ASSERT_EQ(::chown(share_.c_str(), guest.uidBase, guest.gidBase), 0);
    AgentGuest::SetUp();
    if (!agent) return;
    agent->mount(VantrelOCI::Mount{"virtiofs", "virtiofs", "/run/virtiofs", {}, std::nullopt, std::nullopt});
  }
  void TearDown() override {
    AgentGuest::TearDown();
    std::error_code ignored;
    fs::remove(volume_, ignored);
    fs::remove_all(share_, ignored);
  }
  std::vector<Vantrel::Mount> shares() override {
    return {Vantrel::Mount::block("ext4", volume_.string(), "/volume"),
            Vantrel::Mount::share(share_.string(), "/share")};
  }

  // The guest's device of the volume disk.
  std::string volumeDevice() const { return vm->mounts().at("test").at(1).source; }
  std::string guestShare() const { return "/run/virtiofs/" + Vantrel::hashFilePath(share_.string()); }

  // Container `id` in its own root, running `script` with `mounts` added.
  Output runWith(const std::string& id, const std::vector<VantrelOCI::Mount>& mounts,
                 const std::string& script) {
    mountContainerRoot(id);
    auto spec = containerSpec(id, {"/bin/sh", "-c", script});
    spec.mounts.insert(spec.mounts.end(), mounts.begin(), mounts.end());
    return run(id, id, spec);
  }

  fs::path volume_;
  fs::path share_;
};

VantrelOCI::Mount mountOf(std::string type, std::string source, std::string destination,
                          std::vector<std::string> options) {
  return {std::move(type),    std::move(source), std::move(destination),
          std::move(options), std::nullopt,      std::nullopt};
}

TEST_F(AgentMounts, AVolumeIsWrittenByOneContainerAndReadByTheNext) {
  const auto written = runWith("c1", {mountOf("ext4", volumeDevice(), "/data", {})},
                               "echo kept > /data/file && cat /data/file && grep ' /data ' /proc/mounts");
  ASSERT_EQ(written.exitCode, 0) << written.standardError;
  EXPECT_THAT(written.standardOutput, testing::StartsWith("kept\n"));
  EXPECT_THAT(written.standardOutput, HasSubstr(" ext4 rw,"));

  const auto readOnly = runWith("c2", {mountOf("ext4", volumeDevice(), "/data", {"ro"})},
                                "cat /data/file; echo more > /data/other");
  EXPECT_EQ(readOnly.standardOutput, "kept\n");
  EXPECT_NE(readOnly.exitCode, 0);
  EXPECT_THAT(readOnly.standardError, HasSubstr("Read-only file system"));

  // Nothing of the containers' mounts stays in the guest once they are gone.
  EXPECT_THAT(inGuest({"cat", "/proc/self/mountinfo"}), testing::Not(HasSubstr(volumeDevice())));
  EXPECT_THAT(inGuest({"cat", "/proc/self/mountinfo"}), testing::Not(HasSubstr("/disks/")));
}

TEST_F(AgentMounts, BindsAreReadOnlyWhenAskedAndKeepTheirOtherFlags) {
  const struct {
    const char* destination;
    std::vector<std::string> options;
    bool writable;
  } rows[] = {
      {"/plain", {"bind"}, true},
      {"/read-only", {"bind", "ro"}, false},
      {"/recursive-read-only", {"rbind", "ro", "nosuid"}, false},
      {"/named-writable", {"bind", "rw", "nodev"}, true},
  };
  std::vector<VantrelOCI::Mount> mounts;
  std::string script;
  for (const auto& row : rows) {
    mounts.push_back(mountOf("none", guestShare(), row.destination, row.options));
    script += std::string("if touch ") + row.destination + "/probe 2>/dev/null; then echo " +
              row.destination + " writable; else echo " + row.destination + " refused; fi; ";
  }
  script += "cat /proc/self/mountinfo";
  const auto result = runWith("c1", mounts, script);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  for (const auto& row : rows) {
    EXPECT_THAT(result.standardOutput,
                HasSubstr(std::string(row.destination) + (row.writable ? " writable\n" : " refused\n")));
    // The flags of the source (the share's nodev) stay on every bind.
    const auto line = result.standardOutput.find(std::string(" ") + row.destination + " ");
    ASSERT_NE(line, std::string::npos) << row.destination << " is not mounted:\n" << result.standardOutput;
    const auto flags = result.standardOutput.substr(line, result.standardOutput.find('\n', line) - line);
    EXPECT_THAT(flags, HasSubstr(row.writable ? " rw," : " ro,")) << flags;
    EXPECT_THAT(flags, HasSubstr("nodev")) << flags;
  }
  EXPECT_TRUE(fs::exists(share_ / "probe"));
}

TEST_F(AgentMounts, APropagationOptionChangesTheNewMount) {
  const auto result = runWith("c1", {mountOf("none", guestShare(), "/peer", {"bind", "shared"})},
                              "grep ' /peer ' /proc/self/mountinfo; grep ' / / ' /proc/self/mountinfo");
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const auto peer = result.standardOutput.substr(0, result.standardOutput.find('\n'));
  EXPECT_THAT(peer, HasSubstr(" shared:")) << result.standardOutput;
  // The root it was mounted on stays private, as the container made it.
  const auto root = result.standardOutput.substr(peer.size() + 1);
  EXPECT_THAT(root, testing::Not(HasSubstr(" shared:"))) << result.standardOutput;
}

TEST_F(AgentMounts, FileCallsOnARunningContainerReachItsMounts) {
  mountContainerRoot("c1");
  auto spec = containerSpec("c1", {"/bin/sh", "-c", "echo ready; exec sleep 1000"});
  spec.mounts.push_back(mountOf("ext4", volumeDevice(), "/data", {}));
  const auto port = nextPort();
  auto listener = vm->listen(port);
  agent->createProcess("c1", "c1", std::nullopt, port, std::nullopt, std::nullopt, spec, std::nullopt);
  auto output = agenttests::accept(*listener);
  agent->startProcess("c1", "c1");
  ASSERT_THAT(agenttests::readUntil(output, "ready\n"), HasSubstr("ready"));

  agent->writeFile(rootfsPath("c1") + "/data/through-the-agent", {'v', '\n'}, {true, false, true}, 0644);
  EXPECT_EQ(agent->stat(rootfsPath("c1") + "/data/through-the-agent").size, 2);
  const auto seen = run("cat", "c1", containerSpec("c1", {"/bin/cat", "/data/through-the-agent"}));
  EXPECT_EQ(seen.standardOutput, "v\n");

  agent->signalProcess("c1", "c1", SIGKILL);
  agent->waitProcess("c1", "c1", 30);
  agent->deleteProcess("c1", "c1");
  listener->finish();
  // The container's volume went with it: the file is not in its root directory.
  EXPECT_THROW(agent->stat(rootfsPath("c1") + "/data/through-the-agent"), VantrelError);
}

}  // namespace mounttests
