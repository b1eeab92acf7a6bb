// The subcommands on an existing project: down, logs, stop, start, restart,
// pull, exec and ps.
#include "Tarnwick/Main/ComposeSession.h"
#include "Tarnwick/Main/ModeOutput.h"

void ComposeSession::projectSubcommand() {
  Modes::failWith("compose " + invocation.subcommand, "this compose subcommand is not built yet");
}
