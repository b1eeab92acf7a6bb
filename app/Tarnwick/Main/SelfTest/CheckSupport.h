// What the checks share: their failure, the clean-ups they arm, the
// deletions they leave running, the probe run that starts a throw-away
// container, and private temporary trees.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnwick/Models/ContainerRecord.h"

namespace SelfTest {

// The image every live check runs.
inline const std::string probeImage = "alpine:latest";

// Ends the check: a CLIError with the command "selftest", the message and
// exit code -1.
[[noreturn]] void fail(const std::string& message);

// Runs the action and drops whatever it throws.
void ignoringErrors(const std::function<void()>& action);

// Clean-ups that run when the value goes, however the check ends: the last
// armed first, each one's errors dropped.
class Deferred {
 public:
  Deferred() = default;
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  void arm(std::function<void()> action);

 private:
  std::vector<std::function<void()>> actions_;
};

// Work the checks start and do not wait for. The driver waits for it (up
// to a limit) before its verdict, so a run leaves nothing behind.
namespace Background {
void start(std::function<void()> work);
// True when every task started so far has ended within the limit.
bool awaitAll(std::chrono::steady_clock::duration limit);
}  // namespace Background

// Force-deletes the container in the background, dropping the error.
void deleteLater(const std::string& id);
// Force-deletes the container now, dropping the error.
void deleteQuietly(const std::string& id);

// One run of probeImage, started by the time it returns: no management
// options, not removed when it ends, exit code not kept.
void probeRun(const std::string& name, const std::vector<std::string>& processArgs,
              const std::vector<std::string>& resourceArgs, const std::vector<std::string>& commandArgs);

// The first listed container with the id; none when it is not listed.
std::optional<Tarnwick::ContainerRecord> findContainer(const std::string& id);
bool isRunning(const Tarnwick::ContainerRecord& record);

// A fresh canonical UUID text (upper-case).
std::string uuidText();

// The user's temporary directory.
std::filesystem::path temporaryDirectory();

// A directory right under the temporary directory named by the prefix and a
// fresh UUID, created with its parents and removed with everything in it
// when the value goes.
class TemporaryTree {
 public:
  explicit TemporaryTree(const std::string& prefix);
  ~TemporaryTree();
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the text to the file whole, through a temporary file and a rename.
void writeTextAtomically(const std::filesystem::path& file, const std::string& text);
// The whole file; none when it cannot be read or holds more than 1 MiB.
std::optional<std::string> readText(const std::filesystem::path& file);

// Sleeps on the monotonic clock.
void pause(std::chrono::steady_clock::duration duration);

}  // namespace SelfTest
