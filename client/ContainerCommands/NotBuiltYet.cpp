/*
 * Throws the error that placeholder run() methods end in, putting their words, such as machine
 * run, after container in the text.
 */
#include "ContainerCommands/NotBuiltYet.h"

#include <string>

#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

void notImplementedYet(std::string_view commandLine) {
  throw VantrelError(VantrelError::Code::unsupported,
                     "`container " + std::string(commandLine) + "` is not implemented yet");
}

}  // namespace ContainerCommands
