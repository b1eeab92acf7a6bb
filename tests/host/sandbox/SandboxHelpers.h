// Small helpers of the sandbox tests: waiting for completion handlers, and
// a configuration that boots the test guest.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>

#include "SandboxFixture.h"
#include "sandbox/VirtualMachine.h"

namespace sandboxtests {

// Runs the operation on the queue and waits (at most a minute) for its
// completion handler; the handler's error, or null.
std::exception_ptr await(const VantrelOS::SerialQueue& queue,
                         const std::function<void(sandbox::VZVirtualMachine::CompletionHandler)>& operation);

// One CPU, 256 MiB, the fixture's init filesystem as /dev/vda and the test
// guest as init with `initArguments`, a vsock device and the console in
// `bootLog`.
sandbox::VZVirtualMachineConfiguration guestConfiguration(const testsupport::SandboxFixture& fixture,
                                                          const std::filesystem::path& bootLog,
                                                          const std::string& initArguments = "");

// A connection to the guest's port; throws the connection's error.
std::shared_ptr<sandbox::VZVirtioSocketConnection> connect(sandbox::VZVirtualMachine& vm,
                                                           const VantrelOS::SerialQueue& queue,
                                                           std::uint32_t port);
// Waits (at most 30 seconds) until the guest answers on port 1024.
void waitForGuest(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue);

// The text of `command` sent to the guest's command port (5001).
std::string guestCommand(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue,
                         const std::string& command);

}  // namespace sandboxtests
