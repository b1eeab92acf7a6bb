// The platform modes: `platform status` (inline, reports only), `platform
// install` of the pinned release into the managed install, and `platform
// remove` of that install.
#include <variant>

#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Main/Accumulators.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/Modes.h"

namespace Modes {

void platformStatus() {
  printLine("narvo expects container " + PlatformInstaller::pinned().description());
  const auto installs = ContainerBinary::installs();
  if (installs.empty()) printLine("no container-apiserver found");
  const auto resolution = ContainerBinary::choose(installs);
  // Null when the resolution holds anything but Resolved; then no line gets the star and the
  // reason is printed last.
  const auto* chosen = std::get_if<ContainerBinary::Resolved>(&resolution);
  for (const auto& install : installs) {
    const bool isChosen = chosen && chosen->binary.apiserverPath == install.apiserverPath;
    const std::string version = install.version ? install.version->description() : "unknown version";
    printLine(std::string(isChosen ? "*" : " ") + " " + install.apiserverPath + " — " + version + " (" +
              ResolvedBinary::rawValue(install.source) + ")");
  }
  if (!chosen) printLine("unusable: " + ContainerBinary::unavailableMessage(resolution));
}

// The last tenth sits behind a shared pointer because operator() is const and the printer may be
// copied: all copies count on the same value. It starts at -1 so that a fraction of 0 is printed.
InstallProgressPrinter::InstallProgressPrinter(std::function<void(const std::string&)> print)
    : print_(std::move(print)), lastTenth_(std::make_shared<Atomic>(-1)) {}

void InstallProgressPrinter::operator()(const std::string& text, std::optional<double> fraction) const {
  if (!fraction) {
    print_(text);
    return;
  }
  // The cast drops the remainder: 0.57 gives 5 and is printed, 0.59 gives 5 again and is not, 0.61
  // gives 6 and is. A fraction that falls back stays silent until it passes the highest tenth so
  // far.
  const auto tenths = static_cast<std::int64_t>(*fraction * 10);
  if (lastTenth_->value() >= tenths) return;
  lastTenth_->setValue(tenths);
  print_(text);
}

void platformMode(const std::string& subcommand) {
  platformMode(subcommand, PlatformInstaller::Release::pinnedRelease());
}

void platformMode(const std::string& subcommand, const PlatformInstaller::Release& release) {
  // Every word other than "install" goes on to the removal below, so the caller must have checked
  // the subcommand.
  if (subcommand == "install") {
    const InstallProgressPrinter progress([](const std::string& line) { printLine(line); });
    try {
      PlatformInstaller::install(progress, release);
    } catch (...) {
      // fail does not return, so the success line is reached only after install has returned
      // normally.
      fail("platform " + subcommand, std::current_exception());
    }
    printLine("platform install: ok — " + PlatformInstaller::managedRoot());
    exitProcess(0);
  }
  try {
    PlatformInstaller::removeManaged();
  } catch (...) {
    fail("platform " + subcommand, std::current_exception());
  }
  printLine("platform remove: ok");
  exitProcess(0);
}

}  // namespace Modes
