// Small helpers shared by the test suites: temporary directories, running
// outside tools, and skipping (never passing) when a peer is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A directory under $TMPDIR (or /tmp) that is removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number
  std::string standardOutput;
  std::string standardError;
};

// Runs argv[0] (looked up in PATH) with the given arguments, feeding `input`
// on standard input, and waits for it. No shell is involved.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// True when an executable of that name is in PATH.
bool haveProgram(const std::string& name);

bool isRoot();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

std::filesystem::path fixturesDir();

}  // namespace testsupport

// Skips the current test with a reason unless the program is present.
#define NARVO_REQUIRE_PROGRAM(name)                                              \
  do {                                                                          \
    if (!::testsupport::haveProgram(name)) GTEST_SKIP() << "needs " << (name) << " in PATH"; \
  } while (0)

#define NARVO_REQUIRE_ROOT()                                                     \
  do {                                                                          \
    if (!::testsupport::isRoot()) GTEST_SKIP() << "needs root"; \
  } while (0)
