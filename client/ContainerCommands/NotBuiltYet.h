// The failure of a command whose work is not part of the program yet. The
// command line is accepted and its help is complete; running it fails with
// a clear message and a non-zero exit status, never a pretended success.
#pragma once

#include <string_view>

namespace ContainerCommands {

// Throws VantrelError(unsupported, "`container <commandLine>` is not implemented yet").
[[noreturn]] void notImplementedYet(std::string_view commandLine);

}  // namespace ContainerCommands
