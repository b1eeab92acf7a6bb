// What the application's services share: its logger and the loader of the
// platform's system configuration for the current install.
#pragma once

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/ContainerSystemConfig.h"

namespace Backend {

// The logger labelled "dev.orvend.narvo", made on first use with the level
// LoggingConfig held then. Log through it from one thread at a time.
ContainerLog::Logger& log();

// The application root's "config/config.toml" layered over the install
// root's "etc/container/config.toml" over the built-in defaults; the
// loader's error when a file does not parse or decode.
ContainerPersistence::ContainerSystemConfig systemConfig();

}  // namespace Backend
