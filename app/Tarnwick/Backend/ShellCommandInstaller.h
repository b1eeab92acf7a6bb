// The `container` command in the user's shell, always running the newest
// version of the application's managed install, and the application's one
// way to run a command with administrator rights.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ShellCommandInstaller {
  ShellCommandInstaller() = delete;

  enum class Status { installed, foreignBinary, notInstalled };

  static constexpr const char* marker = "installed by Narvo (dev.orvend.narvo)";

  // ~/.local/bin/container: the user's own, no administrator rights needed.
  static std::filesystem::path wrapperPath();

  // installed when the file's text carries the marker; foreignBinary for
  // anything else there (also a file that is not UTF-8 text); notInstalled
  // when nothing (or a dangling link) is there.
  static Status status();

  // Runs the program with its arguments (an argument vector, never a shell
  // text) with administrator rights: directly when this process is root,
  // else through pkexec, which asks for an administrator's authorisation.
  // A refusal or a failing program is the CLIError of the run.
  static void runPrivileged(const std::vector<std::string>& argv);

  // Writes the wrapper for the versions beside `managedRoot` (its parent
  // directory) to wrapperPath(), mode 0755, in one rename.
  static void install(const std::string& managedRoot);

  // The wrapper's text for a base directory, which it holds single-quoted.
  static std::string wrapperScript(const std::string& baseDirectory);
};
