// What every command of the `container` tree is: a parsable command that
// carries the `--debug` switch and logs through its own logger.
#pragma once

#include "ArgumentParser/Command.h"
#include "ContainerLog/Logger.h"
#include "Services/ContainerAPIService/Client/Flags/Logging.h"

namespace ContainerCommands {

namespace Flags = ContainerAPIClient::Flags;

class AsyncLoggableCommand : public ArgumentParser::ParsableCommand {
 public:
  // Each command declares it where its help lists `--debug`.
  Flags::Logging logOptions;

  // A new logger labelled "container" that writes to standard error, at debug
  // level with `--debug` and info level otherwise.
  ContainerLog::Logger log() const;
};

}  // namespace ContainerCommands
