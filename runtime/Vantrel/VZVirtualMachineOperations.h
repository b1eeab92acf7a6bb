// Calls on a framework VM, each made on the VM's own queue with its
// completion turned into a blocking result, and the wait for the guest agent
// after a start. Call them from any thread but the queue itself.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "VantrelOS/FileHandle.h"
#include "VantrelOS/SerialQueue.h"
#include "sandbox/VirtualMachine.h"

namespace Vantrel::VZVirtualMachineOperations {

// The framework's errors pass through unchanged.
void start(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue);
// The immediate stop: the guest is not asked to shut down.
void stop(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue);
void pause(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue);
void resume(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue);

// Through the VM's first socket device, which must be a virtio socket device
// (VantrelError invalidArgument "no vsock device", "no vsock device to
// remove" otherwise).
std::shared_ptr<sandbox::VZVirtioSocketConnection> connect(sandbox::VZVirtualMachine& vm,
                                                           const VantrelOS::SerialQueue& queue,
                                                           std::uint32_t port);
void listen(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue, std::uint32_t port,
            std::shared_ptr<sandbox::VZVirtioSocketListener> listener);
void removeListener(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue, std::uint32_t port);

// Connects to the agent's port until it answers: up to 201 attempts with 20
// milliseconds between failed ones, then VantrelError timeout "failed to get
// a connection to agent socket". The handle owns a duplicate of the
// connection's descriptor and does not close it when released. A stop
// request during a pause ends the wait with CancellationError.
VantrelOS::FileHandle waitForAgent(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue,
                                   std::stop_token stop = {});

// A duplicate of the connection's descriptor in a handle that does not
// close it, the connection itself closed. Throws std::system_error.
VantrelOS::FileHandle takeDescriptor(sandbox::VZVirtioSocketConnection& connection);

}  // namespace Vantrel::VZVirtualMachineOperations
