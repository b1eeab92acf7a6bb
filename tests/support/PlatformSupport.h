// What tests and benchmarks that start a private platform share: its
// folders, ending it with everything it loaded, showing what its services
// wrote, and running its programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A temporary directory in `base` whose name begins with the prefix; it is
// removed with everything in it.
class TemporaryDirectoryIn {
 public:
  TemporaryDirectoryIn(const std::filesystem::path& base, const std::string& namePrefix);
  ~TemporaryDirectoryIn();
  TemporaryDirectoryIn(const TemporaryDirectoryIn&) = delete;
  TemporaryDirectoryIn& operator=(const TemporaryDirectoryIn&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// A temporary directory with a path as short as can be: a Unix socket
// address holds 108 bytes at most, and a platform's runtime folder holds
// sockets named after container ids of 36 characters.
class ShortTemporaryDirectory : public TemporaryDirectoryIn {
 public:
  ShortTemporaryDirectory();
};

// A temporary directory outside /tmp, where build contexts are refused (the
// platform's file sync does not reach there): beside the test, else in
// /var/tmp or /dev/shm.
class TemporaryDirectoryOutsideTmp : public TemporaryDirectoryIn {
 public:
  TemporaryDirectoryOutsideTmp();
};

struct CommandResult;

// A command's exit status and both its outputs, for a failure message.
std::string describe(const CommandResult& result);

// The text as one word of a POSIX shell command line, in single quotes.
std::string shellQuoted(const std::string& text);

// "user/<uid>", the launchd stand-in's domain of this user's jobs.
std::string launchdDomain();

// Boots out every job the launchd stand-in keeps in the runtime folder, and
// kills what of them is still there, so that nothing the platform started
// outlives it even when it did not stop cleanly.
void stopPlatformJobs(const std::filesystem::path& runtimeDirectory);

// Deletes every network link of this program's network namespace whose name
// begins with "nv": the bridges and veths the platform made.
void deletePlatformLinks();

// Deletes every container of the platform by force, going on past one that
// fails; what failed.
std::vector<std::string> deleteEveryContainer();

// Writes every ".log" file below the folders to standard error.
void printLogFiles(const std::vector<std::filesystem::path>& roots);

}  // namespace testsupport
