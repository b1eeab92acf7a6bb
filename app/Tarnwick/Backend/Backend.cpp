#include "Tarnwick/Backend/Backend.h"

#include "ContainerPersistence/ConfigurationLoader.h"

namespace Backend {

ContainerLog::Logger& log() {
  static ContainerLog::Logger logger("dev.orvend.narvo");
  return logger;
}

ContainerPersistence::ContainerSystemConfig systemConfig() {
  // The roots as the environment names them now: the install root may have
  // changed since start-up (a managed install).
  namespace Loader = ContainerPersistence::ConfigurationLoader;
  return Loader::load(Loader::defaultConfigFiles());
}

}  // namespace Backend
