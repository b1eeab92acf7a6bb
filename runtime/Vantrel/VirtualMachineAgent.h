// The guest agent as the layers above the VM talk to it. The VM layer needs
// only the end of a connection; the agent's calls belong to its client.
#pragma once

namespace Vantrel {

class VirtualMachineAgent {
 public:
  virtual ~VirtualMachineAgent() = default;
  // Ends the connection to the agent once the calls in flight have finished.
  virtual void close() = 0;
};

}  // namespace Vantrel
