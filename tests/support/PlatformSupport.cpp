/*
 * Ends what a private platform started and shows what it logged. Jobs are found through the files
 * in the runtime folder's launchd/jobs, links by the name prefix "nv", containers through the API
 * client. The client calls need a running API server, so containers have to be deleted before the
 * platform's jobs are stopped.
 */
#include "PlatformSupport.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace testsupport {

namespace fs = std::filesystem;

std::string launchdDomain() {
  return "user/" + std::to_string(::getuid());
}

void stopPlatformJobs(const fs::path& runtimeDirectory) {
  const auto jobs = runtimeDirectory / "launchd" / "jobs";
  std::error_code error;
  // With an error code, a missing jobs folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(jobs, error))
    runCommand({LAUNCHCTL_PATH, "bootout", launchdDomain() + "/" + entry.path().filename().string()});
  for (const auto& entry : fs::directory_iterator(jobs, error)) {
    if (const auto state = launchd::JobStore::open().readState(entry.path().filename().string())) {
      // The negative pid signals the job's whole process group, so its children go too. Zero is
      // excluded because kill would then signal the caller's own group.
      if (state->pid > 0) ::kill(-state->pid, SIGKILL);
      if (state->supervisor > 0) ::kill(state->supervisor, SIGKILL);
    }
  }
}

void deletePlatformLinks() {
  const auto links = runCommand({"ip", "-o", "link", "show"}).standardOutput;
  std::size_t at = 0;
  while ((at = links.find(": nv", at)) != std::string::npos) {
    // The name ends at ":" or, for a veth, at "@": "5: nv0@if4: <UP>" gives "nv0".
    const auto end = links.find_first_of(":@", at + 2);
    runCommand({"ip", "link", "del", links.substr(at + 2, end - at - 2)});
    at = end;
  }
}

std::vector<std::string> deleteEveryContainer() {
  std::vector<std::string> failures;
  try {
    const ContainerAPIClient::ContainerClient client;
    for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all)) {
      try {
        client.delete_(snapshot.id(), true);
      } catch (const std::exception& error) {
        failures.push_back("container " + snapshot.id() + ": " + error.what());
      }
    }
  } catch (const std::exception& error) {
    // Reached when listing fails; a failed deletion is caught inside the loop.
    failures.push_back(std::string("the containers could not be listed: ") + error.what());
  }
  return failures;
}

void printLogFiles(const std::vector<fs::path>& roots) {
  std::error_code ignored;
  for (const auto& root : roots)
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
      if (entry.path().extension() == ".log" && entry.is_regular_file(ignored))
        std::cerr << entry.path() << ":\n" << readFile(entry.path()) << "\n";
}

}  // namespace testsupport
