/*
 * Maps each supported terminal to its stored name, display name, program and run flag through one
 * table, and looks the program up on disk when asked. A TerminalApp holds just the enum value, so
 * nothing about installation is cached and a terminal added or removed while the application runs
 * is noticed at the next call. The preference goes from the stored name through the table to an
 * installed terminal, with the system default as the fallback.
 */
#include "Tarnwick/Backend/TerminalApp.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "Tarnwick/Backend/UserDefaults.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  TerminalApp::Case value;
  const char* rawValue;
  const char* displayName;
  const char* program;
  const char* runFlag;  // what precedes the script
};

// The system default must stay first: entryOf() falls back to index 0, and allCases() and
// installed() return the table's order.
constexpr std::array<Entry, 5> entries{{
    {TerminalApp::Case::systemDefault, "default", "System Default", "x-terminal-emulator", "-e"},
    {TerminalApp::Case::gnomeTerminal, "org.gnome.Terminal", "GNOME Terminal", "gnome-terminal", "--"},
    {TerminalApp::Case::konsole, "org.kde.konsole", "Konsole", "konsole", "-e"},
    {TerminalApp::Case::xfce4Terminal, "xfce4-terminal", "Xfce Terminal", "xfce4-terminal", "-x"},
    {TerminalApp::Case::xterm, "xterm", "xterm", "xterm", "-e"},
}};

const Entry& entryOf(TerminalApp::Case value) {
  for (const auto& entry : entries)
    if (entry.value == value) return entry;
  return entries[0];
}

// The first executable file of that name in PATH; a name with a slash is
// taken as a path.
std::optional<fs::path> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto executable = [](const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return executable(name) ? std::optional<fs::path>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Walks the colon-separated list and skips empty pieces: "/a::/b" tries /a, then /b. A PATH that
  // is set but empty therefore finds nothing, while an unset one uses the three directories above.
  while (true) {
    const auto colon = rest.find(':');
    const std::string directory(rest.substr(0, colon));
    if (!directory.empty() && executable(fs::path(directory) / name)) return fs::path(directory) / name;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<TerminalApp> TerminalApp::fromRawValue(const std::string& rawValue) {
  for (const auto& entry : entries)
    if (rawValue == entry.rawValue) return TerminalApp(entry.value);
  return std::nullopt;
}

std::vector<TerminalApp> TerminalApp::allCases() {
  std::vector<TerminalApp> result;
  for (const auto& entry : entries) result.emplace_back(entry.value);
  return result;
}

std::string TerminalApp::rawValue() const {
  return entryOf(value_).rawValue;
}

std::string TerminalApp::displayName() const {
  return entryOf(value_).displayName;
}

std::optional<fs::path> TerminalApp::appURL() const {
  if (value_ == Case::systemDefault) {
    // The whole value is taken as one program name or path, without splitting off arguments. When
    // it is not found, the lookup goes on to x-terminal-emulator.
    if (const char* chosen = std::getenv("TERMINAL"); chosen && *chosen)
      if (auto program = findProgram(chosen)) return program;
  }
  return findProgram(entryOf(value_).program);
}

bool TerminalApp::isInstalled() const {
  // The system default counts as installed even when appURL() finds no program, so installed() is
  // never empty and callers must still check appURL().
  return value_ == Case::systemDefault || appURL().has_value();
}

std::vector<std::string> TerminalApp::argumentsRunning(const fs::path& script) const {
  return {entryOf(value_).runFlag, script.string()};
}

std::vector<TerminalApp> TerminalApp::installed() {
  std::vector<TerminalApp> result;
  for (const auto& app : allCases())
    if (app.isInstalled()) result.push_back(app);
  return result;
}

TerminalApp TerminalApp::preferred() {
  const auto stored = UserDefaults::string("preferredTerminal");
  const auto app = stored ? fromRawValue(*stored) : std::nullopt;
  if (!app || !app->isInstalled()) return Case::systemDefault;
  return *app;
}
