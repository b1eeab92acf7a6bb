/*
 * Prepares the files and settings a sandbox test needs, then searches the host for what the
 * sandboxes left there. Building the fixture fills a temporary directory and publishes its state
 * root and cgroup parent through the backend's settings, so it must exist before a sandbox is
 * made. SandboxTest creates it in SetUp and, in TearDown, repeats the search until nothing is
 * found or time runs out.
 */
#include "SandboxFixture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "sandbox/Settings.h"

namespace testsupport {

std::optional<std::string> sandboxesUnavailable() {
  if (!isRoot()) return "sandboxes need root";
  if (!haveProgram("mkfs.ext4")) return "needs mkfs.ext4 to make the test init filesystem";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "needs loop devices (/dev/loop-control)";
  return std::nullopt;
}

namespace {

// Two random numbers in hex keep the cgroup parents of tests running at the same time apart. There
// is no zero padding: 0x1a and 0xff00 give "1aff00".
std::string randomSuffix() {
  std::random_device device;
  std::ostringstream text;
  text << std::hex << device() << device();
  return text.str();
}

}  // namespace

SandboxFixture::SandboxFixture() {
  kernel_ = directory_ / "vmlinux";
  writeFile(kernel_, "a stand-in kernel: sandboxes share the host's\n");
  stateRoot_ = directory_ / "state";
  cgroupParent_ = "narvo-test-" + randomSuffix();

  const auto staging = directory_ / "initfs";
  for (const char* directory : {"sbin", "dev", "proc", "sys", "mnt", "tmp"})
    std::filesystem::create_directories(staging / directory);
  std::filesystem::copy_file(NARVO_TEST_GUEST, staging / "sbin" / "revovid");
  initImage_ = directory_ / "initfs.ext4";
  runExpectingSuccess(
      {"mkfs.ext4", "-q", "-F", "-L", "initfs", "-d", staging.string(), initImage_.string(), "16M"});

  // Starts from the current settings, so that fields other than these two keep their values.
  sandbox::Settings settings = sandbox::Settings::current();
  settings.stateRoot = stateRoot_;
  settings.cgroupParent = cgroupParent_;
  sandbox::Settings::set(settings);
}

SandboxFixture::~SandboxFixture() = default;

std::filesystem::path SandboxFixture::makeExt4Image(const std::string& name,
                                                    const std::map<std::string, std::string>& files,
                                                    unsigned sizeMegabytes) const {
  // The folder stays after the call, so a name used twice would carry the first image's files into
  // the second.
  const auto staging = directory_ / (name + ".d");
  std::filesystem::create_directories(staging);
  // Paths must be relative: joining an absolute one to the staging folder drops the folder, and
  // "/etc/hosts" would be written on the host itself.
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((staging / path).parent_path());
    writeFile(staging / path, content);
  }
  const auto image = directory_ / (name + ".ext4");
  runExpectingSuccess(
      {"mkfs.ext4", "-q", "-F", "-d", staging.string(), image.string(), std::to_string(sizeMegabytes) + "M"});
  return image;
}

std::vector<std::string> SandboxFixture::leftovers() const {
  std::vector<std::string> found;
  const std::string ours = root().string();

  // Loop devices backed by the fixture's files.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("loop")) continue;
    // A loop device without a backing file has no such entry; the read then fails and the device
    // is passed over.
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (std::getline(backing, file) && file.starts_with(ours))
      found.push_back("loop device " + name + " -> " + file);
  }
  // Mounts of the fixture's paths in this mount namespace.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(ours) != std::string::npos) found.push_back("mount " + line);
  // Control groups under the fixture's parent, in any hierarchy.
  std::error_code ignored;
  // On cgroup v1 the parent sits below a controller, as in /sys/fs/cgroup/memory/narvo-test-1f;
  // the check after the loop covers v2, where it lies directly under /sys/fs/cgroup.
  for (const auto& hierarchy : std::filesystem::directory_iterator("/sys/fs/cgroup", ignored)) {
    const auto group = hierarchy.path() / cgroupParent_;
    if (std::filesystem::exists(group, ignored)) found.push_back("cgroup " + group.string());
  }
  if (std::filesystem::exists(std::filesystem::path("/sys/fs/cgroup") / cgroupParent_, ignored))
    found.push_back("cgroup /sys/fs/cgroup/" + cgroupParent_);
  // Veth pairs: only sandboxes make them in the test's namespace.
  auto links = runCommand({"ip", "-j", "link", "show", "type", "veth"});
  if (links.exitStatus == 0) {
    // With exceptions off, output that is not JSON gives a discarded value, which is no array and
    // so adds nothing.
    auto list = nlohmann::json::parse(links.standardOutput, nullptr, false);
    if (list.is_array())
      for (const auto& link : list) found.push_back("veth " + link.value("ifname", std::string("?")));
  }
  // Sandbox directories.
  for (const auto& entry : std::filesystem::directory_iterator(stateRoot_, ignored))
    found.push_back("sandbox directory " + entry.path().string());
  return found;
}

// Searches once even with zero seconds, then again about every 50 ms, and returns the last result.
std::vector<std::string> SandboxFixture::leftoversAfterWaiting(int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto left = leftovers();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = leftovers();
  }
  return left;
}

void SandboxTest::SetUp() {
  if (auto reason = sandboxesUnavailable()) GTEST_SKIP() << *reason;
  fixture_ = std::make_unique<SandboxFixture>();
}

void SandboxTest::TearDown() {
  // GoogleTest runs TearDown after a skip in SetUp as well, and then there is no fixture.
  if (fixture_) {
    EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  }
}

}  // namespace testsupport
