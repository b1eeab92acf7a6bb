// What sandbox tests share: a private network namespace for the whole test
// program, an init filesystem holding the test guest (an EXT4 image made with
// mkfs.ext4 -d), a stand-in kernel file, a state root and a cgroup parent of
// the test's own, and the check that nothing outlives a sandbox.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// Why sandboxes cannot run here (not root, no mkfs.ext4, no loop devices);
// none when they can.
std::optional<std::string> sandboxesUnavailable();

class SandboxFixture {
 public:
  // Builds the init filesystem and points the sandbox backend's settings at
  // the fixture's state root and cgroup parent.
  SandboxFixture();
  ~SandboxFixture();
  SandboxFixture(const SandboxFixture&) = delete;
  SandboxFixture& operator=(const SandboxFixture&) = delete;

  const std::filesystem::path& root() const { return directory_.path(); }
  const std::filesystem::path& kernel() const { return kernel_; }
  const std::filesystem::path& initImage() const { return initImage_; }
  const std::filesystem::path& stateRoot() const { return stateRoot_; }
  const std::string& cgroupParent() const { return cgroupParent_; }

  // An EXT4 image of `size` megabytes holding the files (relative path to
  // content), made with mkfs.ext4 -d.
  std::filesystem::path makeExt4Image(const std::string& name,
                                      const std::map<std::string, std::string>& files,
                                      unsigned sizeMegabytes = 8) const;

  // Everything of the fixture's sandboxes that still exists: loop devices
  // backed by its files, mounts of its paths, its cgroup directories, veth
  // pairs, sandbox directories. Empty when all is gone.
  std::vector<std::string> leftovers() const;
  // leftovers(), waiting up to `seconds` for the kernel to finish.
  std::vector<std::string> leftoversAfterWaiting(int seconds = 30) const;

 private:
  TemporaryDirectory directory_;
  std::filesystem::path kernel_;
  std::filesystem::path initImage_;
  std::filesystem::path stateRoot_;
  std::string cgroupParent_;
};

// A test that boots sandboxes: skipped where they cannot run, and failed when
// its sandboxes leave anything behind.
class SandboxTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<SandboxFixture> fixture_;
};

}  // namespace testsupport

#define NARVO_REQUIRE_SANDBOXES()                                                     \
  do {                                                                                \
    if (auto reason = ::testsupport::sandboxesUnavailable()) GTEST_SKIP() << *reason; \
  } while (0)
