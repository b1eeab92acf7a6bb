// The terminal emulators a shell can be opened in: the system's default
// (x-terminal-emulator, or $TERMINAL when it names an installed program) and
// the common desktop terminals, each found as a program in PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class TerminalApp {
 public:
  enum class Case { systemDefault, gnomeTerminal, konsole, xfce4Terminal, xterm };

  constexpr TerminalApp(Case value) : value_(value) {}
  // "default", "org.gnome.Terminal", "org.kde.konsole", "xfce4-terminal", "xterm".
  static std::optional<TerminalApp> fromRawValue(const std::string& rawValue);
  static std::vector<TerminalApp> allCases();

  Case value() const { return value_; }
  std::string rawValue() const;
  // As the general settings list it: "System Default", "GNOME Terminal", ...
  std::string displayName() const;

  // The program that runs the terminal, found in PATH; none when it is not
  // installed.
  std::optional<std::filesystem::path> appURL() const;
  bool isInstalled() const;
  // The arguments that make the terminal run a script, the script's path last.
  std::vector<std::string> argumentsRunning(const std::filesystem::path& script) const;

  // The installed ones in declaration order, the system default first.
  static std::vector<TerminalApp> installed();
  // The user default "preferredTerminal" when it names an installed
  // terminal, else the system default.
  static TerminalApp preferred();

  friend bool operator==(TerminalApp, TerminalApp) = default;

 private:
  Case value_;
};
