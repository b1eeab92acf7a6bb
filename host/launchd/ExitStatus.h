// The exit statuses of `launchctl`, so that callers can tell the cases they
// handle differently from a plain failure.
#pragma once

namespace launchd {

enum ExitStatus : int {
  exitSuccess = 0,
  exitFailure = 1,         // anything else that went wrong
  exitNotRunning = 2,      // the job is loaded but has no running process
  exitNotLoaded = 3,       // no job of that label in the domain
  exitAlreadyLoaded = 17,  // a job of that label is loaded already
  exitInvalid = 22,        // an unreadable property list, label, domain or target
  exitUsage = 64,          // arguments that are no command
};

}  // namespace launchd
