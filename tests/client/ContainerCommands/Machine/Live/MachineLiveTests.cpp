// Machines as a user runs them, against the whole platform: made from a
// busybox image of a registry on 127.0.0.1, booted in the API server's
// sandboxes, set up for the host user at their first boot, and driven with
// the `machine` commands. The test program has a network namespace and a
// mount namespace of its own; in the latter the host user's home is a
// private folder, so that the machines' home share never reaches the real
// one. After every test no machine, container, platform process or folder of
// it is left.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BusyboxImage.h"
#include "CommandText.h"
#include "JSONCoding/JSONCoding.h"
#include "LivePlatform.h"
#include "RegistryFixture.h"
#include "SandboxFixture.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "TestSupport.h"
#include "TmuxSession.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace machinelivetests {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::contains;

// The host user's home as the password database has it: what a machine
// shares as its user's home.
fs::path passwdHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

std::string hostUserName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

// A host user of this program's mount namespace only, with a home of its
// own: copies of the password and group files with its entries are bound
// over the host's, and the platform's services, which share the namespace,
// see the user as the host's.
class ThrowawayUser {
 public:
  ThrowawayUser(const std::string& name, uid_t uid, gid_t gid) {
    fs::create_directories(home());
    if (::chown(home().c_str(), uid, gid) != 0) throw std::runtime_error("chown " + home().string());
    fs::permissions(home(), fs::perms::owner_all);
    const std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
    bindWithLine("/etc/passwd", name + ":x:" + ids + "::" + home().string() + ":/bin/sh\n");
    bindWithLine("/etc/group", name + ":x:" + std::to_string(gid) + ":\n");
  }
  ~ThrowawayUser() {
    for (const auto& target : bound_) ::umount2(target.c_str(), MNT_DETACH);
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  fs::path home() const { return folder_.path() / "home"; }

 private:
  void bindWithLine(const fs::path& file, const std::string& line) {
    const fs::path copy = folder_.path() / file.filename();
    testsupport::writeFile(copy, testsupport::readFile(file) + line);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    if (::mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot bind " + copy.string() + " over " + file.string());
    bound_.push_back(file);
  }

  testsupport::TemporaryDirectory folder_;
  std::vector<fs::path> bound_;
};

// "<uid>:<gid>" of a host file.
std::string hostOwner(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

VantrelOCI::Descriptor pushBlob(VantrelOCI::RegistryClient& client, const std::string& name,
                                const std::string& content, std::string mediaType,
                                const std::string& tag = "") {
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = std::move(mediaType);
  descriptor.digest = VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(content)).description();
  descriptor.size = static_cast<std::int64_t>(content.size());
  client.push(name, tag, descriptor, VantrelOCI::streamOfBytes(bytesOf(content)), {});
  return descriptor;
}

// Attaches a machine setup artifact holding `script` to the manifest of the
// image <registry>/<repository>:v1. This registry has no referrers endpoint,
// so the artifact goes in as the referrers tag schema has it: its manifest
// naming the image as subject, and an index of it under the tag made from
// the subject's digest.
void attachSetupArtifact(const std::string& registry, const std::string& repository,
                         const std::string& script) {
  VantrelOCI::RegistryClient client(registry + "/" + repository + ":v1", true, nullptr);
  const VantrelOCI::Descriptor subject = client.resolve(repository, "v1");
  namespace MediaTypes = VantrelOCI::MediaTypes;
  const std::string artifactType(MachineAPIClient::MachineResources::configMediaType);
  VantrelOCI::Manifest artifact;
  artifact.schemaVersion = 2;
  artifact.mediaType = std::string(MediaTypes::imageManifest);
  artifact.artifactType = artifactType;
  artifact.config = pushBlob(client, repository, "{}", std::string(MediaTypes::emptyJSON));
  artifact.layers.push_back(pushBlob(client, repository, R"({"schemaVersion":1})", artifactType));
  artifact.layers.push_back(pushBlob(client, repository, script,
                                     std::string(MachineAPIClient::MachineResources::setupScriptMediaType)));
  artifact.subject = subject;
  VantrelOCI::Descriptor entry =
      pushBlob(client, repository, JSONCoding::encode(artifact, JSONCoding::WriteStyle::contentAddressed()),
               std::string(MediaTypes::imageManifest));
  entry.artifactType = artifactType;
  VantrelOCI::Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(MediaTypes::index);
  index.manifests = {entry};
  pushBlob(client, repository, JSONCoding::encode(index, JSONCoding::WriteStyle::contentAddressed()),
           std::string(MediaTypes::index), "sha256-" + VantrelOCI::validatedDigestEncoding(subject.digest));
}

class LiveMachines : public testsupport::LivePlatform {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::isRoot()) return;
    if (!enterPrivateHome()) return;
    testsupport::enterPrivateNetworkNamespace();
    LivePlatform::SetUpTestSuite();
  }

  static void pushImage(const std::string& reference) {
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                      "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                      "docker://" + reference});
  }

  // A mount namespace of this program's own in which an empty private folder
  // covers the host user's home. Made while the program has one thread only.
  static bool enterPrivateHome() {
    if (home_) return true;
    const fs::path home = passwdHome();
    if (home.empty() || !fs::is_directory(home)) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    home_ = std::make_unique<testsupport::TemporaryDirectory>();
    // Closed to all but its owner, as root's home is.
    fs::permissions(home_->path(), fs::perms::owner_all);
    return ::mount(home_->path().c_str(), home.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }

  void SetUp() override {
    NARVO_REQUIRE_ROOT();
    ASSERT_TRUE(home_) << "no private home";
    LivePlatform::SetUp();
  }

  void TearDown() override {
    if (started_) {
      // Nothing the test made may outlive it.
      const auto machines = container({"machine", "list", "-q"});
      EXPECT_EQ(machines.standardOutput, "") << describe(machines);
      for (const auto& machine : testsupport::linesOf(machines.standardOutput))
        container({"machine", "delete", "--progress", "none", machine});
      const auto left = container({"ls", "-a", "-q"});
      EXPECT_EQ(left.standardOutput, "") << describe(left);
      container({"delete", "--all", "--force"});
      EXPECT_EQ(sandboxes_->leftoversAfterWaiting(), std::vector<std::string>{});
      EXPECT_EQ(platformLeftovers(), std::vector<std::string>{});
    }
    LivePlatform::TearDown();
    // The private home is the same for every test: empty it for the next.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(passwdHome(), error)) fs::remove_all(entry.path(), error);
  }

  // `machine create` with what every test machine takes, and the options given.
  CommandResult create(const std::string& name, const std::vector<std::string>& options = {},
                       const std::string& from = image()) {
    std::vector<std::string> line{"machine",    "create", "--scheme", "http",
                                  "--progress", "none",   "--kernel", sandboxes_->kernel().string(),
                                  "-n",         name};
    line.insert(line.end(), options.begin(), options.end());
    line.push_back(from);
    return container(line);
  }

  // `machine run -n <name> <command...>`.
  CommandResult run(const std::string& name, const std::vector<std::string>& command) {
    std::vector<std::string> line{"machine", "run", "-n", name};
    line.insert(line.end(), command.begin(), command.end());
    return container(line);
  }

  // The memory and CPU limits of the running machine's container, from its
  // control groups inside its sandbox's. The machine's processes see a
  // cgroup namespace without the v1 controllers of this hybrid host, so they
  // are read from the host.
  std::string machineLimits(const std::string& machine) const {
    const auto containerId = MachineAPIClient::MachineClient().inspect(machine).containerId;
    if (!containerId) return "no container";
    const auto group = [&](const std::string& controller) {
      const fs::path root = fs::path("/sys/fs/cgroup") / controller / sandboxes_->cgroupParent();
      std::error_code error;
      for (const auto& entry : fs::recursive_directory_iterator(root, error))
        if (entry.is_directory() && entry.path().filename() == *containerId) return entry.path();
      return fs::path();
    };
    const fs::path memory = group("memory");
    const fs::path cpu = group("cpu");
    if (memory.empty() || cpu.empty()) return "no control groups of " + *containerId;
    const auto value = [](const fs::path& file) { return std::stoull(testsupport::readFile(file)); };
    return std::to_string(value(memory / "memory.limit_in_bytes")) + " bytes, " +
           std::to_string(value(cpu / "cpu.cfs_quota_us") / value(cpu / "cpu.cfs_period_us")) + " CPUs";
  }

  static std::unique_ptr<testsupport::TemporaryDirectory> home_;
  testsupport::ScopedEnvironmentVariable homeVariable_{"HOME", passwdHome().string()};
};

std::unique_ptr<testsupport::TemporaryDirectory> LiveMachines::home_;

// Create boots the machine and makes the host user in it; commands then run
// in it as that user, in the shared home.
TEST_F(LiveMachines, CreateBootsAndSetsUpTheHostUser) {
  const auto created = create("dev");
  ASSERT_EQ(created.exitStatus, 0) << describe(created);
  EXPECT_EQ(created.standardOutput, "dev\n");
  const auto snapshot = MachineAPIClient::MachineClient().inspect("dev");
  EXPECT_EQ(snapshot.status, ContainerResource::RuntimeStatus::running);
  EXPECT_TRUE(snapshot.initialized);
  ASSERT_TRUE(snapshot.containerId);
  EXPECT_TRUE(snapshot.containerId->starts_with("dev-")) << *snapshot.containerId;
  EXPECT_EQ(container({"ls", "-q"}).standardOutput, *snapshot.containerId + "\n");

  const auto listed = container({"machine", "list", "--format", "json"});
  ASSERT_EQ(listed.exitStatus, 0) << describe(listed);
  const json machines = json::parse(listed.standardOutput);
  ASSERT_EQ(machines.size(), 1u) << listed.standardOutput;
  EXPECT_EQ(machines[0]["id"], "dev");
  EXPECT_EQ(machines[0]["status"], "running");

  const auto uid = run("dev", {"--", "id", "-u"});
  EXPECT_EQ(uid.exitStatus, 0) << describe(uid);
  EXPECT_EQ(uid.standardOutput, std::to_string(::getuid()) + "\n");
  // The host user by name and numbers.
  const std::string user = hostUserName();
  const auto entry = run("dev", {"sh", "-c", "grep \"^" + user + ":\" /etc/passwd | cut -d: -f1,3,4"});
  EXPECT_EQ(entry.standardOutput,
            user + ":" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + "\n")
      << describe(entry);
  // Its home is the host's, shared; run from there, a command works in that
  // folder.
  testsupport::writeFile(passwdHome() / "from-host", "host\n");
  const auto shared =
      testsupport::runCommand({"sh", "-c",
                               "cd " + testsupport::shellQuoted(passwdHome().string()) + " && exec " +
                                   shellLine({"machine", "run", "-n", "dev", "sh", "-c",
                                              "pwd; cat from-host /home/" + user + "/from-host"})});
  EXPECT_EQ(shared.standardOutput, passwdHome().string() + "\nhost\nhost\n") << describe(shared);
  // The support files are the host's to change.
  const auto support = run("dev", {"touch", "/sbin.machine/init"});
  EXPECT_EQ(support.exitStatus, 1) << describe(support);
  EXPECT_TRUE(contains(support.standardError, "Read-only file system")) << describe(support);
  // The exit status is the command's.
  EXPECT_EQ(run("dev", {"sh", "-c", "exit 3"}).exitStatus, 3);

  const auto deleted = container({"machine", "delete", "--progress", "none", "dev"});
  EXPECT_EQ(deleted.exitStatus, 0) << describe(deleted);
  EXPECT_EQ(deleted.standardOutput, "dev\n");
}

// The shared home keeps the host user's ids: the user's files are the
// machine user's and what the machine makes there is the host user's, while
// no other id of the host gains an owner in the machine.
TEST_F(LiveMachines, TheSharedHomeKeepsTheHostUsersIds) {
  const auto ids = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  const std::string home = "/home/" + hostUserName();
  testsupport::writeFile(passwdHome() / "mine", "host\n");
  testsupport::writeFile(passwdHome() / "others", "host\n");
  ASSERT_EQ(::chown((passwdHome() / "others").c_str(), 5555, 5556), 0);
  ASSERT_EQ(create("dev").exitStatus, 0);

  const auto seen = run("dev", {"stat", "-c", "%u:%g", home, home + "/mine", home + "/others"});
  EXPECT_EQ(seen.standardOutput, ids + "\n" + ids + "\n65534:65534\n") << describe(seen);
  const auto made = run("dev", {"sh", "-c", "echo made > " + home + "/made"});
  EXPECT_EQ(made.exitStatus, 0) << describe(made);
  EXPECT_EQ(hostOwner(passwdHome() / "made"), ids);
  const auto given = run("dev", {"chown", "5555:5556", home + "/made"});
  EXPECT_NE(given.exitStatus, 0) << describe(given);
  EXPECT_EQ(hostOwner(passwdHome() / "made"), ids);
  const auto taken = run("dev", {"chown", ids, home + "/others"});
  EXPECT_NE(taken.exitStatus, 0) << describe(taken);
  EXPECT_EQ(hostOwner(passwdHome() / "others"), "5555:5556");
  EXPECT_EQ(container({"machine", "delete", "--progress", "none", "dev"}).standardOutput, "dev\n");
}

// A host user other than root: its home, closed to others, is its own in
// the machine, and what it makes there is its own on the host.
TEST_F(LiveMachines, AnotherHostUsersHomeIsItsOwnInTheMachine) {
  const ThrowawayUser bea("bea", 4331, 4332);
  testsupport::writeFile(bea.home() / "mine", "host\n");
  ASSERT_EQ(::chown((bea.home() / "mine").c_str(), 4331, 4332), 0);
  testsupport::writeFile(bea.home() / "roots", "host\n");
  // Bea's own client would make it so: her name and ids, her home shared.
  const MachineAPIClient::MachineClient client;
  auto [configuration, resources] = MachineAPIClient::MachineClient::machineConfigFromFlags(
      "bea", image(), {}, {.scheme = "http"}, {}, ContainerPersistence::ContainerSystemConfig(), {});
  configuration.userSetup = {.username = "bea", .uid = 4331, .gid = 4332};
  client.create(configuration, resources,
                ContainerPersistence::MachineConfig().with({{"kernel", sandboxes_->kernel().string()}}));

  const auto asBea = run("bea", {"--uid", "4331", "--gid", "4332", "--", "sh", "-c",
                                 "id -u; pwd; stat -c %u:%g . mine roots; cat mine; echo made > made"});
  EXPECT_EQ(asBea.exitStatus, 0) << describe(asBea);
  EXPECT_EQ(asBea.standardOutput, "4331\n/home/bea\n4331:4332\n4331:4332\n65534:65534\nhost\n")
      << describe(asBea);
  EXPECT_EQ(hostOwner(bea.home() / "made"), "4331:4332");
  EXPECT_EQ(testsupport::readFile(bea.home() / "made"), "made\n");
  EXPECT_EQ(container({"machine", "delete", "--progress", "none", "bea"}).standardOutput, "bea\n");
}

// A machine made without booting is set up at its first `machine run`, also
// from a script without a terminal; its user has the host user's name and
// numbers, whatever they are.
TEST_F(LiveMachines, TheFirstRunSetsUpAMachineMadeWithoutBooting) {
  // A machine for another user, as that user's own client would make it.
  const MachineAPIClient::MachineClient client;
  auto [configuration, resources] = MachineAPIClient::MachineClient::machineConfigFromFlags(
      "ada", image(), {}, {.scheme = "http"}, {}, ContainerPersistence::ContainerSystemConfig(), {});
  configuration.userSetup = {.username = "ada", .uid = 4321, .gid = 4322};
  client.create(configuration, resources,
                ContainerPersistence::MachineConfig().with(
                    {{"kernel", sandboxes_->kernel().string()}, {"home-mount", "none"}}));
  EXPECT_EQ(container({"machine", "list", "-q"}).standardOutput, "ada\n");
  EXPECT_FALSE(client.inspect("ada").initialized);

  const auto entry =
      run("ada", {"sh", "-c", "grep ^ada: /etc/passwd; grep :4322: /etc/group; stat -c %u:%g /home/ada"});
  EXPECT_EQ(entry.exitStatus, 0) << describe(entry);
  EXPECT_EQ(entry.standardOutput, "ada:x:4321:4322:ada:/home/ada:/bin/sh\nada:x:4322:\n4321:4322\n");
  EXPECT_TRUE(client.inspect("ada").initialized);
  const auto asUser = run("ada", {"--uid", "4321", "--gid", "4322", "--", "sh", "-c", "id -un; pwd"});
  EXPECT_EQ(asUser.standardOutput, "ada\n/home/ada\n") << describe(asUser);
  EXPECT_EQ(container({"machine", "delete", "--progress", "none", "ada"}).standardOutput, "ada\n");
}

// The disk is kept from boot to boot, and new settings apply at the next
// boot: the limits of the machine's control groups, and its home shared
// read-only.
TEST_F(LiveMachines, TheDiskOutlivesAStopAndSettingsApplyAtTheNextBoot) {
  ASSERT_EQ(create("dev", {"--cpus", "1", "--memory", "2G", "--home-mount", "none"}).exitStatus, 0);
  EXPECT_EQ(run("dev", {"sh", "-c", "echo kept > /var/kept"}).exitStatus, 0);
  EXPECT_EQ(machineLimits("dev"), "2147483648 bytes, 1 CPUs");

  testsupport::writeFile(passwdHome() / "from-host", "host\n");
  EXPECT_EQ(run("dev", {"ls", "/home/" + hostUserName()}).standardOutput, "");

  const auto set = container({"machine", "set", "-n", "dev", "memory=1G", "cpus=2", "home-mount=ro"});
  EXPECT_EQ(set.exitStatus, 0) << describe(set);
  EXPECT_EQ(set.standardOutput, "dev\n");
  EXPECT_TRUE(
      contains(set.standardError, "Note: Changes will take effect after stopping and restarting 'dev'."))
      << describe(set);
  EXPECT_EQ(machineLimits("dev"), "2147483648 bytes, 1 CPUs");

  const auto stopped = container({"machine", "stop", "--progress", "none", "dev"});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  EXPECT_EQ(stopped.standardOutput, "dev\n");
  EXPECT_EQ(container({"ls", "-a", "-q"}).standardOutput, "");
  const json listed = json::parse(container({"machine", "list", "--format", "json"}).standardOutput);
  EXPECT_EQ(listed.at(0)["status"], "stopped");

  const auto after = run("dev", {"cat", "/var/kept"});
  EXPECT_EQ(after.standardOutput, "kept\n") << describe(after);
  EXPECT_EQ(machineLimits("dev"), "1073741824 bytes, 2 CPUs");
  const std::string home = "/home/" + hostUserName();
  const auto readOnly =
      run("dev", {"sh", "-c", "cat " + home + "/from-host; touch " + home + "/from-machine"});
  EXPECT_EQ(readOnly.standardOutput, "host\n") << describe(readOnly);
  EXPECT_TRUE(contains(readOnly.standardError, "Read-only file system")) << describe(readOnly);
  EXPECT_FALSE(fs::exists(passwdHome() / "from-machine"));
  EXPECT_EQ(container({"machine", "delete", "--progress", "none", "dev"}).standardOutput, "dev\n");
}

// With a default machine, commands need no name; its logs hold what its
// processes wrote and what its boots did.
TEST_F(LiveMachines, TheDefaultMachineAndItsLogs) {
  ASSERT_EQ(create("dev", {"--home-mount", "none"}).exitStatus, 0);
  const auto noDefault = container({"machine", "stop", "--progress", "none"});
  EXPECT_EQ(noDefault.exitStatus, 1);
  EXPECT_TRUE(contains(noDefault.standardError, "no container machine specified and no default set"))
      << describe(noDefault);
  const auto setDefault = container({"machine", "set-default", "dev"});
  EXPECT_EQ(setDefault.standardOutput, "dev\n") << describe(setDefault);

  const auto stopped = container({"machine", "stop", "--progress", "none"});
  EXPECT_EQ(stopped.standardOutput, "dev\n") << describe(stopped);
  EXPECT_EQ(MachineAPIClient::MachineClient().inspect("dev").status,
            ContainerResource::RuntimeStatus::stopped);
  const auto ran = container({"machine", "run", "--", "echo", "booted again"});
  EXPECT_EQ(ran.standardOutput, "booted again\n") << describe(ran);

  // Each boot's init says so in the standard-I/O log.
  const auto stdio = container({"machine", "logs"});
  EXPECT_EQ(stdio.exitStatus, 0) << describe(stdio);
  EXPECT_EQ(stdio.standardOutput, "container machine dev is up\ncontainer machine dev is up\n")
      << describe(stdio);
  const auto boots = container({"machine", "logs", "--boot"});
  const auto bootLines = testsupport::linesOf(boots.standardOutput);
  std::vector<std::string> booting;
  for (const auto& line : bootLines)
    if (line.starts_with("booting container machine dev in container dev-")) booting.push_back(line);
  ASSERT_EQ(booting.size(), 2u) << describe(boots);
  EXPECT_TRUE(contains(boots.standardOutput, "stopped container machine dev\n")) << describe(boots);
  const auto last = container({"machine", "logs", "--boot", "-n", "1", "dev"});
  EXPECT_EQ(last.standardOutput, bootLines.back() + "\n") << describe(last);
  const auto lastStdio = container({"machine", "logs", "-n", "1"});
  EXPECT_EQ(lastStdio.standardOutput, "container machine dev is up\n") << describe(lastStdio);

  const auto inspected = container({"machine", "inspect"});
  EXPECT_EQ(json::parse(inspected.standardOutput).at(0)["id"], "dev") << describe(inspected);
  const auto deleted = container({"machine", "delete", "--progress", "none", "dev"});
  EXPECT_EQ(deleted.standardOutput, "dev\n");
  EXPECT_TRUE(contains(deleted.standardError, "Deleted default container 'dev'.")) << describe(deleted);
  EXPECT_EQ(container({"ls", "-a", "-q"}).standardOutput, "");
}

// An image's setup artifact replaces the user set-up, and runs at the first
// boot only.
TEST_F(LiveMachines, TheImagesSetupScriptRunsOnceAtTheFirstBoot) {
  // In a repository of its own: the other tests' machines have no artifact.
  const std::string withSetup = registry_->hostAndPort() + "/narvo/with-setup:v1";
  pushImage(withSetup);
  attachSetupArtifact(registry_->hostAndPort(), "narvo/with-setup",
                      "#!/bin/sh\nset -e\nmkdir -p \"$CONTAINER_HOME\"\n"
                      "echo \"set up $CONTAINER_USER $CONTAINER_UID\" >> /var/setup-runs\n");
  const auto created = create("dev", {"--home-mount", "none"}, withSetup);
  ASSERT_EQ(created.exitStatus, 0) << describe(created);
  const std::string expected = "set up " + hostUserName() + " " + std::to_string(::getuid()) + "\n";
  EXPECT_EQ(run("dev", {"cat", "/var/setup-runs"}).standardOutput, expected);
  ASSERT_EQ(container({"machine", "stop", "--progress", "none", "dev"}).exitStatus, 0);
  EXPECT_EQ(run("dev", {"cat", "/var/setup-runs"}).standardOutput, expected);
  EXPECT_EQ(container({"machine", "delete", "--progress", "none", "dev"}).standardOutput, "dev\n");
}

// `machine run` without a command: the login shell on a real terminal,
// raw while attached, the size followed, Ctrl-D ends it, and the terminal
// is as it was, also when the command fails. A first boot's set-up shares
// that terminal.
TEST_F(LiveMachines, TheLoginShellOnARealTerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  // The shell starts in the shared home, closed to all but its owner.
  ASSERT_EQ(create("dev", {"--no-boot"}).exitStatus, 0);
  const std::string same = "[ \"$(stty -g)\" = \"$before\" ] && echo same";
  const testsupport::TmuxSession screen(100, 30,
                                        "before=$(stty -g); " + shellLine({"machine", "run", "-n", "dev"}) +
                                            "; echo exit=$?; " + same + "=yes; " +
                                            shellLine({"machine", "run", "-n", "nosuch"}) +
                                            "; echo failed=$?; " + same + "=again; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  // Typed once the shell is there: before, the keys go to the set-up.
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return contains(s.screenText(), " #]");
  })) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "-l", "echo typed-$((40+2)) $(id -u) $(stat -c %u .)"});
  screen.tmux({"send-keys", "-t", screen.name(), "Enter"});
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    const auto uid = std::to_string(::getuid());
    return contains(s.screenText(), "typed-42 " + uid + " " + uid);
  })) << screen.screenText();
  screen.tmux({"resize-window", "-t", screen.name(), "-x", "90", "-y", "25"});
  ASSERT_TRUE(screen.waitFor([&](const testsupport::TmuxSession& s) {
    s.tmux({"send-keys", "-t", s.name(), "-l", "stty size\n"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return contains(s.screenText(), "25 90");
  })) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "C-d"});
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return contains(s.screenText(), "same=again");
  })) << screen.screenText();
  const std::string text = screen.screenText();
  EXPECT_TRUE(contains(text, "exit=0")) << text;
  EXPECT_TRUE(contains(text, "same=yes")) << text;
  EXPECT_TRUE(contains(text, "failed=1")) << text;
  EXPECT_TRUE(MachineAPIClient::MachineClient().inspect("dev").initialized);
  EXPECT_EQ(container({"machine", "delete", "--progress", "none", "dev"}).standardOutput, "dev\n");
}

}  // namespace machinelivetests
