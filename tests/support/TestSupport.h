// Small helpers shared by the test suites: temporary directories, running
// outside tools, and skipping (never passing) when a peer is missing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TemporaryDirectories.h"

namespace testsupport {

// A directory under $TMPDIR (or /tmp) that is removed with everything in it.
class TemporaryDirectory : public TemporaryDirectoryIn {
 public:
  TemporaryDirectory();
};

// Standard output and error (descriptors 1 and 2) go to files while the
// value lives; output() and error() read what was written so far.
class CapturedStandardStreams {
 public:
  CapturedStandardStreams();
  ~CapturedStandardStreams();
  CapturedStandardStreams(const CapturedStandardStreams&) = delete;
  CapturedStandardStreams& operator=(const CapturedStandardStreams&) = delete;

  std::string output() const;
  std::string error() const;

 private:
  TemporaryDirectory directory_;
  int saved_[2];
};

struct CommandResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number
  std::string standardOutput;
  std::string standardError;
};

// Runs argv[0] (looked up in PATH) with the given arguments, feeding `input`
// on standard input, and waits for it. No shell is involved.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// Runs the command like runCommand, checks (non-fatally) that it exits with
// 0, and returns its standard output.
std::string runExpectingSuccess(const std::vector<std::string>& argv);

// True when an executable of that name is in PATH.
bool haveProgram(const std::string& name);

bool isRoot();

// When root, moves the whole program into a new network namespace with its
// loopback up, so bridges, veths and addresses never touch the machine's own
// network; the processes it starts inherit the namespace. Call first thing
// in main, before any thread exists.
void enterPrivateNetworkNamespace();

// True when the tests run under the private keyring that run-with-keyring.sh
// starts (NARVO_PRIVATE_KEYRING=1), so that they never touch the user's own.
bool havePrivateKeyring();

// One keyring item as secret-tool shows it: "secret", "label",
// "attribute.<name>" and the like.
using KeyringItem = std::map<std::string, std::string>;
// Every item of the keyring whose attributes match the name-value pairs, as
// an outside program (secret-tool) reads them.
std::vector<KeyringItem> keyringItems(const std::vector<std::string>& attributes);

// Runs the work on a thread of its own in a new, empty network namespace, so
// that name lookups fail without any packet leaving the machine; rethrows
// what the work throws. Needs root.
void inEmptyNetworkNamespace(const std::function<void()>& work);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// The lines of the text, without their line breaks; a final line break ends
// the last line rather than starting an empty one.
std::vector<std::string> linesOf(const std::string& text);

// The piece, `times` times over.
std::string repeated(const std::string& piece, std::size_t times);

// How long the work took, on the monotonic clock.
std::chrono::milliseconds timeTaken(const std::function<void()>& work);

// What hostile input (thousands of characters crafted against a pattern) may
// take: far above what linear-time matching needs on a loaded machine, far
// below what a backtracking engine needs.
inline constexpr std::chrono::milliseconds hostileInputBound{500};

// Sends the bytes in one sendmsg with the descriptors (at most 253) attached
// (SCM_RIGHTS); sendmsg's result. Allocates nothing, so a forked child may
// call it.
long sendWithDescriptors(int socket, std::span<const std::uint8_t> bytes, std::span<const int> descriptors);

// Whether the descriptor is open in this process.
bool isOpen(int fd);

// The names of a directory's entries, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& directory);

std::filesystem::path fixturesDir();

// Sets an environment variable for the lifetime of the value and restores
// the earlier state afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace testsupport

// Skips the current test with a reason unless the program is present.
#define NARVO_REQUIRE_PROGRAM(name)                                                          \
  do {                                                                                       \
    if (!::testsupport::haveProgram(name)) GTEST_SKIP() << "needs " << (name) << " in PATH"; \
  } while (0)

#define NARVO_REQUIRE_ROOT()                                    \
  do {                                                          \
    if (!::testsupport::isRoot()) GTEST_SKIP() << "needs root"; \
  } while (0)

#define NARVO_REQUIRE_PRIVATE_KEYRING()                                                                \
  do {                                                                                                 \
    if (!::testsupport::havePrivateKeyring())                                                          \
      GTEST_SKIP() << "needs the private keyring that run-with-keyring.sh starts (ctest runs it so); " \
                      "these tests never touch the user's own keyring";                                \
  } while (0)
