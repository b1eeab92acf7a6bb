/*
 * Starts helper containers that mount a volume, and clears away those that nobody is using any
 * more. Two labels tie a helper to its volume and to the process that opened it. open() writes the
 * owner as pid and start time, and the sweep compares that with /proc, so helpers of another live
 * instance are kept while those left by a crash go.
 */
#include "Tarnwick/Backend/VolumeBrowser.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Reference.h"

namespace {

// The start time of a process in clock ticks since boot; none when it is gone.
std::optional<std::string> startTime(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The command name may hold blanks: fields count from after its ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 is the first one after the name, and field 22 is the start time. In "12 (a b) S 1 ..."
  // the loop reads "S" at i = 3.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return field;
  return std::nullopt;
}

bool ownerIsAlive(const std::string& owner) {
  const auto colon = owner.find(':');
  if (colon == std::string::npos) return false;
  const auto pid = owner.substr(0, colon);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  // Comparing the start time as well keeps a reused pid from passing for the old owner. A vanished
  // process gives nullopt, which equals no string, not even an empty one.
  return startTime(pid) == owner.substr(colon + 1);
}

}  // namespace

std::string VolumeBrowser::ownerOfThisProcess() {
  const auto pid = std::to_string(::getpid());
  return pid + ":" + startTime(pid).value_or("");
}

std::string VolumeBrowser::image() {
  return std::string(VantrelOCI::Reference::dockerHubDomain) + "/library/alpine:latest";
}

std::string VolumeBrowser::helperName(const std::string& volumeName) {
  // The random suffix lets several helpers for one volume exist side by side. Lower-casing touches
  // the helper's name alone; the mount and the label keep the volume's own spelling.
  auto name = "narvo-volume-" + volumeName + "-" + VantrelExtras::randomUUIDText().substr(0, 6);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::string VolumeBrowser::open(const std::string& volumeName) {
  const auto name = helperName(volumeName);
  const std::vector<std::string> management{
      "--mount", "type=volume,source=" + volumeName + ",target=" + mountPoint,
      "--label", std::string(label) + "=" + volumeName,
      "--label", std::string(ownerLabel) + "=" + ownerOfThisProcess()};
  try {
    // The sleep lasts 86400 seconds, so a helper nobody deletes ends by itself after 24 hours.
    ContainerService::runContainer(image(), name, {}, management, {"--cpus", "1", "--memory", "256m"},
                                   {"sleep", "86400"}, false, false);
  } catch (...) {
    // A helper that exists but does not run would only hold the volume.
    try {
      // A failed deletion is swallowed here so that the caller gets the original error from the
      // rethrow below.
      ContainerAPIClient::ContainerClient().delete_(name, true);
    } catch (const std::exception&) {
    }
    throw;
  }
  return name;
}

void VolumeBrowser::sweepLeftoverHelpers() {
  try {
    const ContainerAPIClient::ContainerClient client;
    for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all)) {
      const auto& labels = snapshot.configuration.labels;
      if (!labels.contains(label)) continue;
      const auto owner = labels.find(ownerLabel);
      // A helper is spared when it is running, has an owner label and that owner is alive; failing
      // any one of these, it is deleted.
      if (snapshot.status == ContainerResource::RuntimeStatus::running && owner != labels.end() &&
          ownerIsAlive(owner->second))
        continue;
      // Caught per helper, so that one failed deletion does not end the sweep; a failed listing
      // does end it.
      try {
        client.delete_(snapshot.id(), true);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}
