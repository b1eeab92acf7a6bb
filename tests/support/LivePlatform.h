// A private platform that runs containers, for suites that drive it live:
// once per suite, sandboxes (under whose control group the platform's
// sandboxes go) and a plain-HTTP registry on 127.0.0.1 holding the busybox
// image as image(); for each test, the platform started in the test's
// private folders, and everything it loaded stopped after the test. Its
// target defines CONTAINER_EXECUTABLE, CONTAINER_INSTALL_ROOT and
// LAUNCHCTL_PATH.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusyboxImage.h"
#include "PlatformFixture.h"
#include "RegistryFixture.h"
#include "SandboxFixture.h"
#include "TestSupport.h"

namespace testsupport {

class LivePlatform : public PlatformFixture {
 protected:
  // Sets nothing up where sandboxes, the busybox image, skopeo or a registry
  // are missing: SetUp then skips with the reason. As root, the whole program
  // moves into a network namespace of its own first (if its main has not).
  static void SetUpTestSuite() {
    enterPrivateNetworkNamespace();
    if (sandboxesUnavailable() || busyboxImageUnavailable() || !haveProgram("skopeo") ||
        RegistryFixture::unavailableReason(registryOptions()))
      return;
    sandboxes_ = std::make_unique<SandboxFixture>();
    registry_ = std::make_unique<RegistryFixture>(registryOptions());
    runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                         "oci:" + busyboxImageLayout().string() + ":latest", "docker://" + image()});
  }
  static void TearDownTestSuite() {
    registry_.reset();
    sandboxes_.reset();
  }

  void SetUp() override {
    NARVO_REQUIRE_SANDBOXES();
    NARVO_REQUIRE_BUSYBOX_IMAGE();
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(registryOptions());
    ASSERT_TRUE(sandboxes_ && registry_);
    if (!std::filesystem::exists(CONTAINER_INSTALL_ROOT "/share/container/init-image.tar"))
      GTEST_SKIP() << "the install carries no init image";
    cgroupVariable_.emplace("CONTAINER_SANDBOX_CGROUP_PARENT", sandboxes_->cgroupParent());
    beforeStart();
    start();
    started_ = !HasFatalFailure();
  }

  // After a suite's own checks: the platform's logs when the test failed,
  // then the platform stopped.
  void TearDown() override {
    if (HasFailure()) printLogFiles({data_.path(), runtime_.path()});
    PlatformFixture::TearDown();
    cgroupVariable_.reset();
  }

  // What a suite prepares in the test's folders before the platform starts.
  virtual void beforeStart() {}

  // "<registry>/narvo/busybox:v1"
  static std::string image() { return registry_->hostAndPort() + "/narvo/busybox:v1"; }

  // image() in the platform's store, as `container image pull` puts it.
  void pullImage() {
    const auto pulled = container({"image", "pull", "--scheme", "http", "--progress", "none", image()});
    ASSERT_EQ(pulled.exitStatus, 0) << describe(pulled);
  }

  // The command line of `container` for a shell, with this test's folders.
  std::string shellLine(const std::vector<std::string>& arguments) const {
    std::string line = "env XDG_RUNTIME_DIR=" + shellQuoted(runtime_.path().string()) +
                       " XDG_DATA_HOME=" + shellQuoted(data_.path().string()) +
                       " XDG_CONFIG_HOME=" + shellQuoted(config_.path().string()) + " " +
                       shellQuoted(CONTAINER_EXECUTABLE);
    for (const auto& argument : arguments) line += " " + shellQuoted(argument);
    return line;
  }

  // Runtime services, loop devices, mounts, control groups and sandbox
  // directories of this test's platform that still exist, after waiting up
  // to 30 seconds for them to go.
  std::vector<std::string> platformLeftovers() const {
    namespace fs = std::filesystem;
    constexpr std::string_view runtimeLabelPrefix = "com.veduv.container.container-runtime-linux.";
    std::vector<std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      found.clear();
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(runtime_ / "launchd" / "jobs", ignored))
        if (entry.path().filename().string().starts_with(runtimeLabelPrefix))
          found.push_back("runtime service " + entry.path().filename().string());
      for (const auto& entry : fs::directory_iterator("/sys/block")) {
        std::ifstream backing(entry.path() / "loop" / "backing_file");
        std::string file;
        if (std::getline(backing, file) &&
            (file.starts_with(data_.path().string()) || file.starts_with(runtime_.path().string())))
          found.push_back("loop device " + entry.path().filename().string() + " -> " + file);
      }
      std::ifstream mounts("/proc/self/mountinfo");
      std::string line;
      while (std::getline(mounts, line))
        if (line.find(data_.path().string()) != std::string::npos ||
            line.find(runtime_.path().string()) != std::string::npos)
          found.push_back("mount " + line);
      const fs::path cgroups = fs::path("/sys/fs/cgroup") / sandboxes_->cgroupParent();
      for (const auto& entry : fs::directory_iterator(cgroups, ignored))
        if (entry.is_directory()) found.push_back("cgroup " + entry.path().string());
      for (const auto& entry : fs::directory_iterator(runtime_ / "sandboxes", ignored))
        found.push_back("sandbox directory " + entry.path().string());
      if (found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
  }

  static RegistryFixture::Options registryOptions() { return {.tls = false}; }

  static inline std::unique_ptr<SandboxFixture> sandboxes_;
  static inline std::unique_ptr<RegistryFixture> registry_;
  // Whether the platform started, and so has to be checked and emptied.
  bool started_ = false;

 private:
  std::optional<ScopedEnvironmentVariable> cgroupVariable_;
};

}  // namespace testsupport
