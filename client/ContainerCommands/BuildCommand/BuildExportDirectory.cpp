/*
 * Prepares the nested folders a build's results pass through, setting each mode explicitly after
 * creation so that the process umask cannot narrow it.
 */
#include "ContainerCommands/BuildCommand/BuildExportDirectory.h"

#include "ContainerCommands/Builder/BuilderCommands.h"

namespace ContainerCommands {

namespace fs = std::filesystem;

fs::path makeBuildExportDirectory(const fs::path& appRoot, const std::string& buildID) {
  const fs::path builder = appRoot / Application::BuilderCommand::builderResourceDir;
  fs::create_directories(builder);
  // Mode 0711: others may pass through, not list.
  fs::permissions(builder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path exports = builder / buildID;
  fs::create_directory(exports);
  fs::permissions(exports, fs::perms::all | fs::perms::sticky_bit);
  return exports;
}

}  // namespace ContainerCommands
