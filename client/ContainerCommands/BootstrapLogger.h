// The process-wide logger of the command tree's start-up. Making it first
// sets the logging back end so that every logger made afterwards writes
// through its own standard-error handler.
#pragma once

#include "ContainerLog/Logger.h"

namespace ContainerCommands {

// Label "com.veduv.container", level info until the root lowers it to debug.
// Made once, safely under concurrent first use.
ContainerLog::Logger& bootstrapLogger();

}  // namespace ContainerCommands
