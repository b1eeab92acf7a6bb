/*
 * Builds buildah command lines and runs them to completion through runProgram, turning a non-zero
 * status into an exception that carries the command and its output.
 */
#include "builder-shim/Buildah.h"

#include <stdexcept>

#include "builder-shim/ChildProcess.h"

namespace buildershim {

std::vector<std::string> BuildahSetup::command(const std::vector<std::string>& arguments) const {
  std::vector<std::string> line{program.string(), "--storage-driver", "vfs", "--root", storage.string(),
                                "--runroot",      runStorage.string()};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}

std::vector<std::string> BuildahSetup::environment() const {
  // This is the child's entire environment: it is handed to posix_spawn as it stands, so variables
  // set for the builder itself do not reach buildah.
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
          "TMPDIR=" + temporary.string(), "BUILDAH_ISOLATION=chroot", "STORAGE_DRIVER=vfs"};
}

std::string runBuildah(const BuildahSetup& setup, const std::vector<std::string>& arguments) {
  const auto result = runProgram(setup.command(arguments), setup.environment());
  // Death by a signal lands here too, because it is reported as 128 plus the signal number.
  if (result.status != 0) {
    std::string command = "buildah";
    for (const auto& argument : arguments) command += " " + argument;
    throw std::runtime_error(command + " failed: " + result.output);
  }
  return result.output;
}

}  // namespace buildershim
