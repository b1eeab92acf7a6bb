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

namespace {

fs::path defaultBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

fs::path baseOutsideTmp() {
  for (const fs::path& base : {fs::current_path(), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
    std::error_code error;
    const auto resolved = fs::canonical(base, error);
    if (!error && !resolved.string().starts_with("/tmp/") && ::access(resolved.c_str(), W_OK) == 0)
      return resolved;
  }
  throw std::runtime_error("no writable folder outside /tmp");
}

}  // namespace

TemporaryDirectoryIn::TemporaryDirectoryIn(const fs::path& base, const std::string& namePrefix) {
  std::string pattern = (base / (namePrefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TemporaryDirectoryIn::~TemporaryDirectoryIn() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ShortTemporaryDirectory::ShortTemporaryDirectory() : TemporaryDirectoryIn(defaultBase(), "n-") {}

TemporaryDirectoryOutsideTmp::TemporaryDirectoryOutsideTmp()
    : TemporaryDirectoryIn(baseOutsideTmp(), "narvo-build-context-") {}

std::string describe(const CommandResult& result) {
  return "exit " + std::to_string(result.exitStatus) + "\nstdout:\n" + result.standardOutput + "\nstderr:\n" +
         result.standardError;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string launchdDomain() {
  return "user/" + std::to_string(::getuid());
}

void stopPlatformJobs(const fs::path& runtimeDirectory) {
  const auto jobs = runtimeDirectory / "launchd" / "jobs";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(jobs, error))
    runCommand({LAUNCHCTL_PATH, "bootout", launchdDomain() + "/" + entry.path().filename().string()});
  for (const auto& entry : fs::directory_iterator(jobs, error)) {
    if (const auto state = launchd::JobStore::open().readState(entry.path().filename().string())) {
      if (state->pid > 0) ::kill(-state->pid, SIGKILL);
      if (state->supervisor > 0) ::kill(state->supervisor, SIGKILL);
    }
  }
}

void deletePlatformLinks() {
  const auto links = runCommand({"ip", "-o", "link", "show"}).standardOutput;
  std::size_t at = 0;
  while ((at = links.find(": nv", at)) != std::string::npos) {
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
