// Opens an interactive shell into a container or a machine in a terminal
// window: a small script that runs this program's `exec` (or `machine exec`)
// mode, opened in the preferred terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Tarnwick/Backend/TerminalApp.h"

struct TerminalLauncher {
  TerminalLauncher() = delete;

  // Writes the script for the identifier and opens it in
  // TerminalApp::preferred(). Never fails: a script that cannot be written
  // or a terminal that does not start leaves the user without a window.
  static void open(const std::string& title, const std::string& command, const std::string& id);

  // The script's four lines: set the window title, then exec the program's
  // mode for the identifier; the title, the program and the identifier are
  // single-quoted.
  static std::string scriptText(const std::string& title, const std::string& executable,
                                const std::string& command, const std::string& id);

  // "Narvo" in the private runtime directory, mode 0700, made when missing;
  // none when it cannot be made or is not a private directory of this user.
  static std::optional<std::filesystem::path> scriptDirectory();

  // Writes "shell-<id>.command" (mode 0755) in scriptDirectory(), replacing
  // an earlier one: the text goes to a new file made with O_EXCL|O_NOFOLLOW
  // and is renamed over it. None on failure, and for an identifier that is
  // not one plain file-name piece.
  static std::optional<std::filesystem::path> writeScript(const std::string& id, const std::string& text);

 private:
  static void open(const std::filesystem::path& commandFile, TerminalApp terminal);
};
