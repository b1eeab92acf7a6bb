/*
 * Runs a command-line tool to its end and returns what it printed, or throws its output as a
 * CLIError when it exits with a nonzero status. Both output streams go to one temporary file,
 * which is read after the wait, so a tool that prints a lot cannot block on a full pipe. The file
 * is removed on every way out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/FileHandle.h"

namespace {

// A tool's output beyond this is not kept for the message.
constexpr std::size_t outputLimit = 1 << 20;

// The seek is needed because the child wrote through the same open file and left the shared offset
// at the end. The limit is tested before each read, so the text can exceed it by less than one
// piece.
std::string readBounded(int descriptor) {
  std::string text;
  char piece[8192];
  ::lseek(descriptor, 0, SEEK_SET);
  while (text.size() < outputLimit) {
    const ssize_t count = ::read(descriptor, piece, sizeof piece);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(piece, static_cast<std::size_t>(count));
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  // For " ab\n" the first kept index is 1 and the last is 2, which gives a length of 2 - 1 + 1 =
  // 2.
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

std::string PlatformInstaller::runTool(const std::string& tool, const std::vector<std::string>& arguments) {
  return runTool(tool, arguments, VantrelOS::Command::currentEnvironment());
}

std::string PlatformInstaller::runTool(const std::string& tool, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
  const auto outputPath =
      ApplicationPaths::temporaryDirectory() / ("narvo-tool-" + VantrelExtras::randomUUIDText() + ".out");
  const int descriptor = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create " + outputPath.string());
  const VantrelOS::FileHandle output(descriptor, true);
  struct Removal {
    std::filesystem::path path;
    ~Removal() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } removal{outputPath};

  VantrelOS::Command command(tool, arguments, environment);
  // Sharing one open file also shares its offset, so messages on the two streams follow each other
  // instead of overwriting.
  command.stdout = output;
  command.stderr = output;
  command.start();
  const std::int32_t status = command.wait();
  std::string text = readBounded(output.fileDescriptor());
  if (status != 0) {
    std::string commandLine = tool;
    for (const auto& argument : arguments) commandLine += " " + argument;
    throw CLIError(commandLine, trimmed(text), status);
  }
  return text;
}
