// The machine service process, started by the launchd stand-in as the
// platform starts it, driven through the machine client: records and
// bundles in its store, the default machine, VM settings, log files, and
// what survives a restart. Images come from a plain-HTTP registry on
// 127.0.0.1 through the images service process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CommandText.h"
#include "JSONCoding/JSONCoding.h"
#include "MachinePlatform.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/MachineAPIService/Client/MachineBundle.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "TestImages.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using namespace MachineAPIClient;
using ContainerPersistence::MachineConfig;
using ContainerPersistence::MemorySize;
using testsupport::readFile;
using Code = VantrelError::Code;
using testsupport::contains;

// The error a call fails with, and the cause the client wrapped.
struct Failure {
  // The client's own words for the operation that failed, such as "failed to stop container
  // machine".
  std::string message;
  // The wrapped error as code and text, for example notFound: "container machine nosuch not
  // found"; empty when the error has no cause.
  std::string cause;
};

// Only a VantrelError is turned into a Failure; an exception of another type passes through to the
// test. When the call succeeds, a test failure is recorded and an empty Failure returned, so the
// caller goes on and its comparisons fail as well.
Failure failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const VantrelError& error) {
    return {error.message, error.cause ? describeError(error.cause) : ""};
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// Reads on until a read returns no bytes, which counts as the end. A short read does not end the
// loop, so text longer than 4096 bytes is put together from several reads.
std::string contentOf(const VantrelOS::FileHandle& handle) {
  std::string text;
  for (;;) {
    const auto bytes = handle.read(4096);
    if (bytes.empty()) return text;
    text.append(bytes.begin(), bytes.end());
  }
}

// A registry without TLS or logins.
testsupport::RegistryFixture::Options plainHTTP() {
  testsupport::RegistryFixture::Options options;
  options.tls = false;
  return options;
}

// Each test gets a registry holding one image, and an images service and machine service of its
// own. Machines are created through the client, while the files in their bundles are read and
// written directly, to compare the service's reports with what is on disk.
class MachineService : public ::testing::Test {
 protected:
  // The requirements are checked before anything is started. The image is then pushed before a
  // test can ask for it, and the platform comes last; its constructor returns once the machine
  // service answers, so the tests need no waiting of their own.
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(plainHTTP());
    registry.emplace(plainHTTP());
    imagesservicetest::writeImage(layout.path(), "box");
    // Copies the image from the layout on disk to the name that configuration() asks for later.
    // --all takes every platform's image along, and --dest-tls-verify=false lets skopeo talk to a
    // registry without TLS.
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false",
                                      "oci:" + layout.path().string() + ":box", "docker://" + reference()});
    platform.emplace();
  }

  // Dereferences the registry, so it may be called only after SetUp has created it.
  std::string reference() const { return registry->hostAndPort() + "/narvo/box:v1"; }

  // Builds the configuration from the reference as the client does for command-line flags. The
  // scheme has to be "http" to match plainHTTP(). The tests use the configuration and pass
  // resources of their own, or none, to create.
  std::pair<MachineConfiguration, std::optional<MachineResources>> configuration(
      const std::string& id) const {
    return MachineClient::machineConfigFromFlags(id, reference(), {}, {.scheme = "http"}, {},
                                                 ContainerPersistence::ContainerSystemConfig(), {});
  }

  // The machine's directory in the service's store, named after its id; nothing here checks that
  // it exists.
  fs::path bundlePath(const std::string& id) const { return platform->stateRoot() / "machines" / id; }

  testsupport::TemporaryDirectory layout;
  // Optional because it can be built only in SetUp, after the requirement checks.
  std::optional<testsupport::RegistryFixture> registry;
  // Declared after the registry and so destroyed before it: the services stop while the registry
  // is still up.
  std::optional<machinetest::MachinePlatform> platform;
  // The boot settings passed to each create, and the value that unchanged machines are compared
  // with.
  const MachineConfig settings{2, MemorySize("2g")};
};

TEST_F(MachineService, CreateListInspectAndTheBundle) {
  const MachineClient client;
  const auto [config, resources] = configuration("dev");
  // The script is given by the test so that its text can be recognised in the bundle's
  // create-user.sh below.
  client.create(config, MachineResources{.setupScript = "#!/bin/sh\necho from the image\n"}, settings);

  const auto machines = client.list();
  ASSERT_EQ(machines.size(), 1u);
  const MachineSnapshot machine = client.inspect("dev");
  EXPECT_EQ(machine.id(), "dev");
  EXPECT_EQ(machine.configuration.image.reference(), reference());
  EXPECT_EQ(machine.configuration.userSetup, UserSetup::current());
  // Creating a machine does not boot it: it is stopped, not initialized and without a container,
  // yet the size of its disk is already known.
  EXPECT_EQ(machine.status, ContainerResource::RuntimeStatus::stopped);
  EXPECT_EQ(machine.bootConfig, settings);
  EXPECT_TRUE(machine.createdDate);
  EXPECT_FALSE(machine.initialized);
  EXPECT_FALSE(machine.containerId);
  ASSERT_TRUE(machine.diskSize);
  EXPECT_GT(*machine.diskSize, 0u);

  // The bundle, in the machine's directory of the store.
  const MachineBundle bundle(bundlePath("dev"));
  // Opened straight from the directory, without the service, so these checks show what was really
  // stored.
  EXPECT_EQ(bundle.configuration().id, "dev");
  EXPECT_EQ(bundle.createdDate(), machine.createdDate);
  EXPECT_EQ(bundle.bootConfig(), settings);
  // The two scripts have different sources: init is the one from the service's own resources,
  // create-user.sh the one the caller passed in.
  EXPECT_EQ(readFile(bundlePath("dev") / "sbin.machine" / "init"),
            readFile(fs::path(MACHINE_SERVICE_SOURCE) / "resources" / "init"));
  EXPECT_EQ(readFile(bundlePath("dev") / "sbin.machine" / "create-user.sh"),
            "#!/bin/sh\necho from the image\n");
  // A writable copy of the image's unpacked root filesystem.
  const auto rootfs = bundle.machineRootfs();
  EXPECT_EQ(rootfs.source, (bundlePath("dev") / "rootfs.ext4").string());
  // Looked up for the machine's own platform, as the sizes compared below belong to that
  // platform's image.
  const auto snapshot = ContainerAPIClient::ClientImage(config.image).getSnapshot(config.platform);
  EXPECT_EQ(fs::file_size(rootfs.source), fs::file_size(snapshot.source));
  EXPECT_NE(rootfs.source, snapshot.source);

  // The marker is read for every report.
  testsupport::writeFile(bundlePath("dev") / "machine.initialized", "1\n");
  EXPECT_TRUE(client.inspect("dev").initialized);
  EXPECT_TRUE(client.list()[0].initialized);

  // Names are the service's to refuse too.
  const auto again = failureOf([&] { client.create(config, std::nullopt, settings); });
  // The client puts the same message on other failures of create too, so only the cause tells that
  // the name was taken.
  EXPECT_EQ(again.message, "failed to create container machine");
  EXPECT_EQ(again.cause, R"(exists: "container machine dev already exists")");
}

TEST_F(MachineService, DefaultSettingsLogsStopAndDelete) {
  const MachineClient client;
  client.create(configuration("dev").first, std::nullopt, settings);
  client.create(configuration("other").first, std::nullopt, settings);

  // Creating machines does not make one of them the default; that takes an explicit call.
  EXPECT_EQ(client.getDefault(), std::nullopt);
  client.setDefault("dev");
  EXPECT_EQ(client.getDefault(), "dev");
  EXPECT_EQ(failureOf([&] { client.setDefault("nosuch"); }).cause,
            R"(notFound: "container machine nosuch not found")");
  // The refused name must not have replaced or cleared the default set before.
  EXPECT_EQ(client.getDefault(), "dev");

  // with() returns a changed copy, so `settings` can still serve as the expected value for "dev"
  // below.
  const MachineConfig changed = settings.with({{"cpus", "4"}, {"memory", "3g"}, {"home-mount", "ro"}});
  client.setConfig("other", changed);
  EXPECT_EQ(client.inspect("other").bootConfig, changed);
  // The change has to be in the bundle on disk, not only in the service's answer.
  EXPECT_EQ(MachineBundle(bundlePath("other")).bootConfig(), changed);
  EXPECT_EQ(client.inspect("dev").bootConfig, settings);

  // The log files, the standard-I/O log first.
  testsupport::writeFile(bundlePath("dev") / "stdio.log", "out\n");
  testsupport::writeFile(bundlePath("dev") / "revovid.log", "booted\n");
  // No machine has run here, so the contents are just what the test wrote above, which tells the
  // two handles apart.
  const auto logs = client.logs("dev");
  EXPECT_EQ(contentOf(logs[0]), "out\n");
  EXPECT_EQ(contentOf(logs[1]), "booted\n");

  // Without an API server to run it in, a boot fails and leaves the machine
  // stopped with no container; a stop then finds it stopped.
  const auto boot = failureOf([&] { client.boot("dev", {}); });
  EXPECT_EQ(boot.message, "failed to boot container machine");
  // A boot without an id, made while "dev" is the default, fails with the same message.
  EXPECT_EQ(failureOf([&] { client.boot(std::nullopt, {}); }).message, "failed to boot container machine");
  const auto afterBoot = client.inspect("dev");
  EXPECT_EQ(afterBoot.status, ContainerResource::RuntimeStatus::stopped);
  EXPECT_EQ(afterBoot.containerId, std::nullopt);
  EXPECT_NO_THROW(client.stop("dev"));

  // Each operation has its own message but the same cause. The one for logs also names the
  // machine. The calls capture the client and settings by reference and run in the loop below,
  // while both still exist.
  const struct {
    std::function<void()> call;
    std::string message;
  } unknown[] = {
      {[&] { client.stop("nosuch"); }, "failed to stop container machine"},
      {[&] { client.inspect("nosuch"); }, "failed to inspect container machine"},
      {[&] { client.setConfig("nosuch", settings); }, "failed to set container machine config"},
      {[&] { client.logs("nosuch"); }, "failed to get logs for container machine nosuch"},
      {[&] { client.boot("nosuch", {}); }, "failed to boot container machine"},
      {[&] { client.delete_("nosuch"); }, "failed to delete container machine"},
  };
  for (const auto& [call, message] : unknown) {
    const auto failure = failureOf(call);
    EXPECT_EQ(failure.message, message);
    EXPECT_EQ(failure.cause, R"(notFound: "container machine nosuch not found")") << message;
  }

  // Deleting the default machine leaves no default, and nothing of it.
  client.delete_("dev");
  // "other" still exists at this point, but it does not move up to be the default.
  EXPECT_EQ(client.getDefault(), std::nullopt);
  EXPECT_FALSE(fs::exists(bundlePath("dev")));
  ASSERT_EQ(client.list().size(), 1u);
  client.delete_("other");
  EXPECT_TRUE(client.list().empty());
  // The directory itself has to remain: is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(platform->stateRoot() / "machines"));
}

TEST_F(MachineService, RestartKeepsMachinesAndDropsWhatACrashLeft) {
  const MachineClient client;
  client.create(configuration("dev").first, std::nullopt, settings);
  client.setDefault("dev");
  // Kept for the comparison after the restart: the date must be read back, not set anew.
  const auto created = client.inspect("dev").createdDate;
  // A directory without a record: a create that was cut short.
  fs::create_directories(bundlePath("half") / "sbin.machine");

  // Returns only when the new process answers, so the checks below see the state it loaded at its
  // start.
  platform->restartMachineService();
  const MachineClient after;
  ASSERT_EQ(after.list().size(), 1u);
  EXPECT_EQ(after.inspect("dev").createdDate, created);
  EXPECT_EQ(after.getDefault(), "dev");
  // It is not enough for the leftover to be missing from the list; its directory must be removed
  // as well.
  EXPECT_FALSE(fs::exists(bundlePath("half")));
}

TEST_F(MachineService, FailedCreateLeavesNothing) {
  const MachineClient client;
  // Starts from a configuration that would work and replaces only the image, so the image is what
  // makes create fail. The digest has the proper form, sha256 with 64 hexadecimal digits.
  auto config = configuration("dev").first;
  // An image the images service does not hold.
  config.image = JSONCoding::decode<ContainerResource::ImageDescription>(
      R"({"reference":"127.0.0.1:1/none:v1","descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json",)"
      R"("digest":"sha256:)" +
      std::string(64, '1') + R"(","size":1}})");
  EXPECT_EQ(failureOf([&] { client.create(config, std::nullopt, settings); }).message,
            "failed to create container machine");
  // Both sides are checked, since a failed create could leave a record in the list or a directory
  // on disk.
  EXPECT_TRUE(client.list().empty());
  EXPECT_FALSE(fs::exists(bundlePath("dev")));
}

}  // namespace
