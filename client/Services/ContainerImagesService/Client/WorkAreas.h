// Where the images service keeps unfinished work under the application root:
// the ingest sessions of its content store, its unpacks in progress and the
// scratch space of archive saves and loads. Each entry there belongs to a
// live operation that holds its lock (VantrelOS::OwnedDirectory); an entry
// nobody holds was left by a service that ended before finishing it.
#pragma once

#include <filesystem>
#include <vector>

namespace ContainerImagesServiceClient {

inline std::filesystem::path scratchArea(const std::filesystem::path& appRoot) {
  return appRoot / "scratch";
}

inline std::vector<std::filesystem::path> workAreas(const std::filesystem::path& appRoot) {
  return {appRoot / "content" / "ingest", appRoot / "snapshots" / "ingest", scratchArea(appRoot)};
}

}  // namespace ContainerImagesServiceClient
