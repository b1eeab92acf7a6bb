// Pulls that end before they are done, in the running platform: the pull is
// held at a known point by a registry that stalls in the middle of a layer,
// and then the images service is killed, stopped, or its client interrupted.
// Nothing of the pull may stay behind on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "PlatformFixture.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelOCI/Platform.h"
#include "launchd/JobStore.h"

namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using namespace std::chrono_literals;

const std::string imagesServiceLabel = "com.veduv.container.container-core-images";

// A command run in the background whose exit status is wanted; killed and
// reaped when the value goes while it still runs.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> arguments;
      for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
      arguments.push_back(nullptr);
      ::execv(arguments[0], arguments.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), once it ended within the limit.
  std::optional<int> waitForExit(std::chrono::seconds limit) {
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class InterruptedPull : public testsupport::PlatformFixture {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 is needed for the stalling registry";
    registry_.emplace(std::vector<std::string>{"python3", STALLING_REGISTRY_SCRIPT, "--port-file",
                                               (work_ / "port").string(), "--events", events().string(),
                                               "--arch", VantrelOCI::Platform::current().architecture()},
                      work_ / "registry.log");
    port_ = testsupport::waitForPortFile(work_ / "port", *registry_, testsupport::peerStartLimit);
    start();
  }

  fs::path events() const { return work_ / "events"; }
  std::vector<std::string> registryEvents() const {
    std::error_code error;
    if (!fs::exists(events(), error)) return {};
    return testsupport::linesOf(testsupport::readFile(events()));
  }
  std::string reference() const { return "127.0.0.1:" + std::to_string(port_) + "/stall:v1"; }

  // Every file below the images service's ingest areas.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> files;
    for (const auto& area :
         {appRoot_ / "content/ingest", appRoot_ / "snapshots/ingest", appRoot_ / "scratch"}) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(area, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path());
    }
    return files;
  }

  // Starts a pull and returns once the registry holds it in the middle of
  // the layer, with part of the layer written to the service's ingest.
  std::unique_ptr<Child> pullUntilStalled() {
    auto pull = std::make_unique<Child>(
        std::vector<std::string>{CONTAINER_EXECUTABLE, "image", "pull", "--scheme", "http", reference()});
    EXPECT_TRUE(eventually([&] { return registryEvents() == std::vector<std::string>{"stalled"}; }))
        << testing::PrintToString(registryEvents()) << registry_->log();
    const bool written = eventually([&] {
      for (const auto& file : leftovers()) {
        std::error_code error;
        if (fs::is_regular_file(file, error) && fs::file_size(file, error) > 0) return true;
      }
      return false;
    });
    EXPECT_TRUE(written) << "no part of the layer reached the ingest area";
    return pull;
  }

  pid_t imagesServicePid() const {
    const auto state = launchd::JobStore::open().readState(imagesServiceLabel);
    return state ? state->pid : 0;
  }

  testsupport::TemporaryDirectory work_;
  std::optional<testsupport::BackgroundProcess> registry_;
  int port_ = 0;
};

TEST_F(InterruptedPull, AKilledServiceLeavesNothingForItsNextStart) {
  const auto pull = pullUntilStalled();
  const pid_t service = imagesServicePid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  EXPECT_TRUE(pull->waitForExit(60s).has_value());

  // The next request starts the service again, which cleans up first.
  const auto listed = container({"image", "list", "--quiet"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
  EXPECT_NE(imagesServicePid(), service);
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_EQ(listed.standardOutput, "");
}

TEST_F(InterruptedPull, StoppingThePlatformCancelsThePullAndCleansUp) {
  const auto pull = pullUntilStalled();
  const auto stopped = container({"system", "stop"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.standardError << stopped.standardOutput;
  // Stop returns once the service has ended: it ended by its own clean-up.
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_TRUE(eventually([&] { return registryEvents().size() == 2; })) << "the download was not cut off";
  EXPECT_TRUE(pull->waitForExit(60s).has_value());
}

TEST_F(InterruptedPull, InterruptingTheCommandCancelsTheServicesWork) {
  const auto pull = pullUntilStalled();
  ASSERT_EQ(::kill(pull->pid(), SIGINT), 0);
  EXPECT_EQ(pull->waitForExit(60s), 130);
  // The service stops the download and drops what it had.
  EXPECT_TRUE(eventually([&] { return registryEvents().size() == 2; }))
      << "the service went on downloading: " << testing::PrintToString(registryEvents());
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); })) << testing::PrintToString(leftovers());
  const auto listed = container({"image", "list", "--quiet"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
  EXPECT_EQ(listed.standardOutput, "");
}

}  // namespace
