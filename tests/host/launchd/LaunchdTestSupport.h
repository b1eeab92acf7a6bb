// A private runtime directory for one test, and clean-up of every job the
// test loaded there, also when the test failed half-way.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace launchdtest {

// Polls until the condition holds, for at most `limit`.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool processExists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

class LaunchdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) previous_ = value;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }

  void TearDown() override {
    const auto jobs = runtime_ / "launchd" / "jobs";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(jobs, error))
      launchctl({"bootout", domain() + "/" + entry.path().filename().string()});
    // Whatever did not go away by itself is killed.
    for (const auto& entry : std::filesystem::directory_iterator(jobs, error)) {
      const auto store = launchd::JobStore::open();
      if (const auto state = store.readState(entry.path().filename().string())) {
        if (state->pid > 0) ::kill(-state->pid, SIGKILL);
        if (state->supervisor > 0) ::kill(state->supervisor, SIGKILL);
      }
    }
    if (previous_)
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

  static std::string domain() { return "user/" + std::to_string(::getuid()); }

  testsupport::CommandResult launchctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LAUNCHCTL_PATH);
    return testsupport::runCommand(arguments);
  }

  // The pid column of the job's `launchctl list` line; nothing when unlisted.
  std::optional<std::string> listedPid(const std::string& label) {
    const auto output = launchctl({"list"}).standardOutput;
    std::size_t start = 0;
    while (start < output.size()) {
      const auto end = output.find('\n', start);
      const std::string line = output.substr(start, end - start);
      if (line.ends_with("\t" + label)) return line.substr(0, line.find('\t'));
      start = end == std::string::npos ? output.size() : end + 1;
    }
    return std::nullopt;
  }

  std::optional<std::string> previous_;
  testsupport::TemporaryDirectory runtime_;
  testsupport::TemporaryDirectory scratch_;
};

}  // namespace launchdtest
