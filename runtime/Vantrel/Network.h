// A network that hands out VM interfaces by an id of the caller's choosing
// (a container's id, typically).
#pragma once

#include <memory>
#include <string>

#include "Vantrel/Interface.h"

namespace Vantrel {

class Network {
 public:
  virtual ~Network() = default;
  // An interface for the id; null when the network gives none.
  virtual std::shared_ptr<Interface> createInterface(const std::string& id) = 0;
  // Gives the id's addresses back; an id without any is no error.
  virtual void releaseInterface(const std::string& id) = 0;
};

}  // namespace Vantrel
