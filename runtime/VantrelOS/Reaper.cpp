/*
 * Polls for ended children until none is left to collect, so one call gathers several.
 */
#include "VantrelOS/Reaper.h"

#include <sys/wait.h>

#include "VantrelOS/Command.h"

namespace VantrelOS {

std::map<std::int32_t, std::int32_t> Reaper::reap() {
  std::map<std::int32_t, std::int32_t> ended;
  for (;;) {
    int status = 0;
    const pid_t pid = ::wait4(-1, &status, WNOHANG, nullptr);
    // 0 means children remain but none has ended; -1 is an error, such as having no children.
    if (pid <= 0) break;
    ended[pid] = Command::toExitStatus(status);
  }
  return ended;
}

}  // namespace VantrelOS
