/*
 * Turns a container or machine identifier into a private shell script and starts a terminal on it.
 * The text is built first, written under a temporary name in a directory checked for ownership and
 * mode, renamed into place, and handed to the preferred terminal. Failures along the way come back
 * as nullopt or end the attempt silently.
 */
#include "Tarnwick/Backend/TerminalLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/Quoting.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace fs = std::filesystem;

std::string TerminalLauncher::scriptText(const std::string& title, const std::string& executable,
                                         const std::string& command, const std::string& id) {
  // The title is an argument of printf and not part of its format, so a "%" in it prints as it is.
  // The command stays unquoted because it may be several words, such as `machine exec`.
  return "#!/bin/sh\nclear\nprintf '\\033]0;%s\\007' " + Quoting::singleQuoted(title) + "\nexec " +
         Quoting::singleQuoted(executable) + " " + command + " " + Quoting::singleQuoted(id);
}

std::optional<fs::path> TerminalLauncher::scriptDirectory() {
  try {
    const fs::path directory = ApplicationPaths::privateRuntimeDirectory() / "Narvo";
    // An existing directory is accepted here and judged below. lstat() does not follow a symbolic
    // link, so a link fails the S_ISDIR test; mode 0755 fails too, since 0755 & 077 is 055.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
      return std::nullopt;
    return directory;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> TerminalLauncher::writeScript(const std::string& id, const std::string& text) {
  // The identifier becomes part of a file name: a slash would lead to another directory, and a NUL
  // would cut the path short in the system calls.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos)
    return std::nullopt;
  const auto directory = scriptDirectory();
  if (!directory) return std::nullopt;
  const fs::path target = *directory / ("shell-" + id + ".command");
  // Staging in the target's own directory keeps the rename within one file system, so a reader
  // finds either the old script or the complete new one.
  const fs::path staging = *directory / (".shell-" + VantrelExtras::randomUUIDText());
  VantrelOS::UniqueDescriptor file(
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (file.get() < 0) return std::nullopt;
  // The mode given to open() is reduced by the umask; fchmod() sets the execute bits regardless of
  // it.
  bool written = ::fchmod(file.get(), 0755) == 0;
  std::size_t offset = 0;
  // write() may take fewer bytes than offered, so the offset advances by its count; an interrupted
  // call is retried and a count of zero is a failure.
  while (written && offset < text.size()) {
    const ssize_t count = ::write(file.get(), text.data() + offset, text.size() - offset);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) offset += static_cast<std::size_t>(count);
  }
  written = written && ::fsync(file.get()) == 0;
  if (!written || ::rename(staging.c_str(), target.c_str()) != 0) {
    ::unlink(staging.c_str());
    return std::nullopt;
  }
  return target;
}

void TerminalLauncher::open(const std::string& title, const std::string& command, const std::string& id) {
  const auto script =
      writeScript(id, scriptText(title, ApplicationPaths::executablePath().string(), command, id));
  if (!script) return;
  open(*script, TerminalApp::preferred());
}

void TerminalLauncher::open(const fs::path& commandFile, TerminalApp terminal) {
  auto program = terminal.appURL();
  if (!program) {
    // The terminal is replaced together with the program, so that the run flag below belongs to
    // the program being started.
    terminal = TerminalApp::Case::systemDefault;
    program = terminal.appURL();
  }
  if (!program) return;
  try {
    VantrelOS::Command command(program->string(), terminal.argumentsRunning(commandFile),
                               VantrelOS::Command::currentEnvironment());
    // A window of its own: the terminal outlives the application's session
    // leader and its terminal signals.
    command.attrs.setsid = true;
    command.start();
    // Reaped when it ends, so that no zombie stays behind.
    std::thread([command]() mutable {
      // An exception leaving a detached thread would terminate the application, so a failed wait
      // is dropped. The thread waits on its own copy of the command, as the local one is gone by
      // then.
      try {
        command.wait();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}
