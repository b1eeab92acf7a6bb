// Starting and stopping the real platform of the build tree through the
// application's controller, with the kernel it fetches from 127.0.0.1 and
// stale registrations it clears; each test has its own runtime, data and
// configuration directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "BackendTesting.h"
#include "ContainerPlugin/LaunchPlist.h"
#include "ContainerPlugin/ServiceManager.h"
#include "PlatformFixture.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/SystemController.h"
#include "TestSupport.h"
#include "Vantrel/SystemPlatform.h"
#include "launchd/JobStore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Controller : public testsupport::PlatformFixture {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "tmp");
    // A kernel archive served on 127.0.0.1, and an init image nobody serves,
    // so that nothing leaves the machine.
    fs::create_directories(tmp_ / "kernel/boot");
    testsupport::writeFile(tmp_ / "kernel/boot/vmlinux", "the test kernel");
    const auto packed =
        testsupport::runCommand({"tar", "--zstd", "-cf", (host_.served() / "kernel.tar.zst").string(), "-C",
                                 (tmp_ / "kernel").string(), "boot"});
    ASSERT_EQ(packed.exitStatus, 0) << packed.standardError;
    kernelDigest_ = "sha256:" + backendtest::sha256Of(host_.served() / "kernel.tar.zst");
  }

  void configure(const std::string& kernelPath, const std::string& digest) {
    fs::create_directories(config_ / "container");
    testsupport::writeFile(config_ / "container/config.toml",
                           "[vminit]\nimage = \"127.0.0.1:1/narvo/vminit:none\"\n[kernel]\nurl = \"" +
                               host_.url(kernelPath) + "\"\ndigest = \"" + digest +
                               "\"\nbinaryPath = \"boot/vmlinux\"\n");
  }

  static ContainerPlugin::LaunchPlist::Options runAtLoadOnly() {
    ContainerPlugin::LaunchPlist::Options options;
    options.runAtLoad = true;
    return options;
  }

  static bool answers() {
    try {
      ContainerAPIClient::ClientHealthCheck::ping(5s);
      return true;
    } catch (...) {
      return false;
    }
  }

  const ResolvedBinary platform_{PLATFORM_ROOT, ResolvedBinary::Source::bundled, PlatformVersion{1, 3, 1}};
  testsupport::TemporaryDirectory tmp_;
  backendtest::ReleaseHost host_;
  testsupport::ScopedEnvironmentVariable home_{"HOME", tmp_.path().string()};
  // Made in SetUp, before anything puts a file there.
  testsupport::ScopedEnvironmentVariable tmpdir_{"TMPDIR", (tmp_ / "tmp").string()};
  // The API server names no kernel until one is installed (not the host's
  // own), so that the controller fetches one.
  testsupport::ScopedEnvironmentVariable noHostKernel_{"CONTAINER_NO_HOST_KERNEL", "1"};
  std::string kernelDigest_;
};

}  // namespace

TEST_F(Controller, StartsWithAKernelAndStops) {
  configure("/kernel.tar.zst", kernelDigest_);
  SystemController::start(platform_);
  EXPECT_TRUE(answers());
  EXPECT_EQ(std::getenv("CONTAINER_INSTALL_ROOT"), std::string(PLATFORM_ROOT));

  // The services' registration holds the proxy variables: the user's only.
  struct stat status {};
  ASSERT_EQ(::stat((appRoot_ / "apiserver/apiserver.plist").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto kernel = ContainerAPIClient::ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current());
  EXPECT_EQ(testsupport::readFile(kernel.path), "the test kernel");
  EXPECT_EQ(host_.requests(), "/kernel.tar.zst\n");
  // No download is left in the temporary directory.
  EXPECT_EQ(testsupport::namesIn(tmp_ / "tmp"), std::vector<std::string>{});

  // Starting a running platform is harmless, and the kernel it has is kept.
  SystemController::start(platform_);
  EXPECT_TRUE(answers());
  EXPECT_EQ(host_.requests(), "/kernel.tar.zst\n");

  SystemController::stop();
  EXPECT_FALSE(answers());
  for (const auto& label : launchd::JobStore::open().loadedLabels())
    EXPECT_FALSE(label.starts_with("com.veduv.container.")) << label;
}

TEST_F(Controller, AKernelMustComeWholeAndWithItsDigest) {
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string message;
  } cases[] = {
      {"missing archive", "/absent.tar.zst", kernelDigest_, "download failed: HTTP 404"},
      {"another digest", "/kernel.tar.zst", "sha256:" + std::string(64, '0'), "has digest"},
  };
  for (const auto& c : cases) {
    configure(c.path, c.digest);
    try {
      SystemController::start(platform_);
      ADD_FAILURE() << c.name << ": started without a kernel";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << ": " << error.what();
    }
    // The services run; only the kernel is missing.
    EXPECT_TRUE(answers()) << c.name;
    EXPECT_ANY_THROW(ContainerAPIClient::ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current()));
  }
  SystemController::stop();
}

TEST_F(Controller, StaleRegistrationsOfASilentPlatformAreRemoved) {
  // A platform service that is loaded while no API server answers.
  const auto plist = tmp_ / "stale.plist";
  testsupport::writeFile(
      plist, ContainerPlugin::LaunchPlist("com.veduv.container.stale", {"/bin/sleep", "300"}, runAtLoadOnly())
                 .encode());
  const auto loaded = testsupport::runCommand({LAUNCHCTL_PATH, "bootstrap", domain(), plist.string()});
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.standardError;
  ContainerPlugin::ServiceManager::setLauncherPath(fs::path(LAUNCHCTL_PATH));
  SystemController::evictUnreachableServices();
  for (const auto& label : launchd::JobStore::open().loadedLabels())
    EXPECT_NE(label, "com.veduv.container.stale");
}
