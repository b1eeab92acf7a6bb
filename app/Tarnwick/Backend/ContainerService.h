// The application's one door to the container platform for containers,
// images, volumes, networks, disk usage and the start of the services. It
// holds no state: every operation opens its own client (and with it its own
// connection), turns the platform's records into the application's display
// records and decides how a failure reaches the user. Listing and lookup
// operations pass the client library's error on; operations that change
// something throw a CLIError naming the command; collecting operations drop
// the failure of a single item.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnwick/Backend/StopReason.h"
#include "Tarnwick/Models/ContainerRecord.h"
#include "Tarnwick/Models/ResourceRecords.h"
#include "Tarnwick/Models/StatsRecords.h"
#include "TerminalProgress/ProgressUpdateEvent.h"

namespace ContainerResource {
struct ContainerSnapshot;
}

namespace ContainerService {

using ProgressCallback = std::function<void(const std::vector<TerminalProgress::ProgressUpdateEvent>&)>;

// ---- platform start and container lifecycle

// Chooses the install and starts its services; CLIError "system start".
void systemStart();
// The explanation for a start failure that marks a protocol mismatch.
std::optional<std::string> friendlyStartError(const std::string& text);
// Starts a container that is not running, its output going only to its log.
// CLIError "start <id>" when the bootstrap or start fails (after a stop).
void start(const std::string& id, bool retainExitCode);
void stop(const std::string& id, std::int32_t timeoutSeconds, const std::optional<std::string>& signal);
void kill(const std::string& id);
// `delete` is spelled `delete_`, as the name is a keyword here.
void delete_(const std::string& id, bool force);
// Stops every running container, one after the other; single failures are
// dropped.
void stopAll();
// Deletes every stopped container; single failures are dropped.
void pruneContainers();
// CLIError "export <id>".
void exportContainer(const std::string& id, const std::filesystem::path& to);
// CLIError "configure kernel".
void configureDefaultKernel();

// Creates a container from the run options' argument lists and starts it.
// CLIError "run" for an invalid name, "run <image>" for other failures of
// the creation, the start's own CLIError when the start fails. With
// autoRemove the container is deleted (best effort) before the error goes.
void runContainer(const std::string& image, const std::optional<std::string>& name,
                  const std::vector<std::string>& processArgs, const std::vector<std::string>& managementArgs,
                  const std::vector<std::string>& resourceArgs, const std::vector<std::string>& commandArgs,
                  bool autoRemove, bool retainExitCode, const ProgressCallback& progressUpdate = {});

// ---- listing, statistics and disk usage

// The containers the user may see: machine backings, volume-browser helpers
// and containers of the platform's init and builder images are left out.
std::vector<Tarnwick::ContainerRecord> listContainers();
// Whether a container is one of the platform's or the application's helpers.
bool isHiddenContainer(const Tarnwick::ContainerRecord& record);
// Asked of all containers at once over one connection; in answer order.
std::vector<Tarnwick::StatsRecord> stats(const std::vector<std::string>& ids);
std::map<std::string, std::int64_t> containerDiskUsage(const std::vector<std::string>& ids);
Tarnwick::DiskUsage diskUsage();

// ---- stop reasons

// Read from the container's two logs; none on any failure.
std::optional<StopReason> stopReason(const std::string& id);
std::optional<StopReason> stopReasonFromStdioLines(const std::vector<std::string>& stdioLines,
                                                   const std::vector<std::string>& kernelLines);
std::optional<StopReason> stopReasonFromKernelLines(const std::vector<std::string>& kernelLines);

// ---- images

struct ImageLayer {
  std::int64_t index = 0;
  std::int64_t sizeBytes = 0;
  std::string digest;
  std::optional<std::string> createdBy;
  friend bool operator==(const ImageLayer&, const ImageLayer&) = default;
};

// Whether a reference names one of the platform's helper images.
bool isHelperImage(const std::string& reference);
std::vector<Tarnwick::ImageRecord> listImages();
bool imageExists(const std::string& reference, const std::vector<std::string>& managementArgs);
// CLIError "pull <reference>".
void pullImage(const std::string& reference, const ProgressCallback& progress);
// CLIError "delete image <reference>".
void deleteImage(const std::string& reference);
// Deletes the images no container uses, helpers kept; with `all` false only
// those without a tag of their own. CLIError "prune images".
void pruneImages(bool all);
// CLIError "tag <source>".
void tagImage(const std::string& source, const std::string& target);
// The layers of the image's manifest for the host's platform, with their
// history lines. CLIError "image layers <reference>".
std::vector<ImageLayer> imageLayers(const std::string& reference);

// ---- volumes and networks

std::vector<Tarnwick::VolumeRecord> listVolumes();
void createVolume(const std::string& name, const std::optional<std::string>& size);
void deleteVolume(const std::string& name);
std::set<std::string> usedVolumeNames(const std::vector<ContainerResource::ContainerSnapshot>& snapshots);
void pruneVolumes();
std::vector<Tarnwick::NetworkRecord> listNetworks();
void createNetwork(const std::string& name, const std::optional<std::string>& subnet, bool internal);
void deleteNetwork(const std::string& id);
void pruneNetworks();

// ---- raw inspection

// The platform's record of a "container", "image", "machine", "network" or
// "volume" as pretty JSON with sorted keys; "{}" for any other kind.
std::string inspectRaw(const std::string& kind, const std::string& id);

}  // namespace ContainerService
