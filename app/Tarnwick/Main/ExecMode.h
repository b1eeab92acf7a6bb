// The exec mode: a command, or a shell, in a running container with the host
// terminal attached; the program ends with the command's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ExecMode {
  ExecMode() = delete;

  // Runs run() on a task of its own and waits for it on the calling thread.
  static void runBlocking(const std::string& containerID,
                          const std::optional<std::vector<std::string>>& argv);

  // Ends the process on every path: with the command's status, or 1 after
  // "exec failed: " or the not-running line. The host terminal has its
  // saved settings back on every way out, the normal end included.
  static void run(const std::string& containerID, const std::optional<std::vector<std::string>>& argv);
};
