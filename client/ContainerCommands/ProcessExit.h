// How the `container` process ends: whatever way it ends, a terminal cursor
// hidden by a progress display is shown again, and SIGINT or SIGTERM end it
// with status 128 plus the signal number.
#pragma once

namespace ContainerCommands {

// Once, at start: the exit-time cursor restore and the handling of SIGINT
// and SIGTERM.
void installExitHandling();

// Gives SIGINT and SIGTERM back their default dispositions, for a program
// that replaces this process and handles interruption itself.
void restoreDefaultSignalDispositions();

// Shows the terminal cursor on standard error when that is a terminal.
void resetTerminalCursor();

}  // namespace ContainerCommands
