// What tests and benchmarks that start a private platform share: its
// folders, ending it with everything it loaded, showing what its services
// wrote, and running its programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "CommandText.h"
#include "TemporaryDirectories.h"

namespace testsupport {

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
