#pragma once

#include <filesystem>
#include <string>

namespace ContainerCommands {

// Makes a build's own folder for the builder's results, under the platform's
// builder folder, and returns it. The builder writes there as its sandbox's
// root, which is no user of the host's, so the folder is open to everyone and
// sticky like /tmp; the builder folder above it lets others pass but not
// list, so no other user finds a build's folder to put anything in it.
std::filesystem::path makeBuildExportDirectory(const std::filesystem::path& appRoot, const std::string& buildID);

}  // namespace ContainerCommands
