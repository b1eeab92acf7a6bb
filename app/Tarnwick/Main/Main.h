// The program's entry: start-up, the harness mark, and the dispatch of the
// first word to a command-line mode or to the graphical application.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Main {

// The activity a harness run holds for the life of the process. Linux has no
// power-management activity for a process to open, so it is the record of
// one: its reason.
struct Activity {
  std::string reason;
};

// Set once, on the main thread, before any mode starts; never ended.
extern std::optional<Activity> activityToken;

// `args` is the whole argument list, the program path first. Returns after
// the inline modes and after a returning exec or self-check; every other path
// ends the process.
void main(const std::vector<std::string>& args);

}  // namespace Main
