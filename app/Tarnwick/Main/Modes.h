// The modes that the dispatch hands a task to, and the pieces of them that
// are worth reaching on their own. Each mode ends the process itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Models/StatsRecords.h"

class Atomic;

namespace Modes {

// ---- inline modes (return to the caller)

// The pinned release, every install found with a mark on the chosen one,
// and why none can be used when none can.
void platformStatus();

// ---- mode tasks (end the process)

void statsMode(const std::string& id);
void pullMode(const std::string& reference);
// "install" (of the pinned release) or "remove".
void platformMode(const std::string& subcommand);
// The same with the release to install.
void platformMode(const std::string& subcommand, const PlatformInstaller::Release& release);
// "start" or "stop".
void systemMode(const std::string& subcommand);

// ---- pieces

// "cpuUsec=... mem=... limit=... rx=... tx=... blockR=... blockW=... pids=...",
// "nil" for a counter that is absent.
std::string statsLine(const Tarnwick::StatsRecord& record);

// The installer's progress as lines: every text without a fraction, and a
// text with one only when its tenth is beyond the last one printed.
class InstallProgressPrinter {
 public:
  explicit InstallProgressPrinter(std::function<void(const std::string&)> print);
  void operator()(const std::string& text, std::optional<double> fraction) const;

 private:
  std::function<void(const std::string&)> print_;
  std::shared_ptr<Atomic> lastTenth_;
};

}  // namespace Modes
