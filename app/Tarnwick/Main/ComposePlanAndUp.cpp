// `compose plan` and `compose up`: the selected services with their
// dependencies, previewed, and for up brought up.
#include "Tarnwick/Main/ComposeSession.h"
#include "Tarnwick/Main/ModeOutput.h"

void ComposeSession::planOrUp() {
  Compose::Plan selected;
  try {
    // Narrows the loaded plan into a local copy; the session's own plan stays whole.
    selected = plan.selecting(invocation.services, invocation.profiles, true);
  } catch (...) {
    fail(std::current_exception());
  }
  const bool isPlan = invocation.subcommand == "plan";
  if (isPlan || verbose()) {
    // For a plan at the normal level the file line appears only if the file was discovered. All
    // these lines go through say, so `plan -q` prints none of them and still exits with 0.
    if (discovered || verbose()) say("file: " + file);
    say("project: " + selected.project);
    for (const auto& volume : selected.volumes) say("volume: " + volume);
    for (const auto& network : selected.networks) say("network: " + network);
    for (const auto& service : selected.services)
      say("service: " + service.service + "\n  " + service.cliPreview());
  }
  // Warnings come after the preview and do not depend on it, so a normal-level up shows them too.
  if (discoveryWarning) output().warn(*discoveryWarning);
  for (const auto& warning : selected.warnings) output().warn(warning);
  if (isPlan) Modes::exitProcess(0);
  Modes::failWith("compose up", "bringing a project up is not built yet");
}
