// A VM of the test guest, made through the manager from a sandbox fixture,
// and the little conversations the tests have with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SandboxFixture.h"
#include "Vantrel/VMConfiguration.h"
#include "Vantrel/VZVirtualMachineInstance.h"
#include "Vantrel/VZVirtualMachineManager.h"

namespace vmtests {

// The test guest's kernel (the fixture's stand-in file) with these init arguments.
Vantrel::Kernel guestKernel(const testsupport::SandboxFixture& fixture,
                            std::vector<std::string> initArgs = {});
// The fixture's init filesystem, read-only.
Vantrel::Mount guestInitFilesystem(const testsupport::SandboxFixture& fixture);

// One CPU, 256 MiB, the given mounts and interfaces, the console in `bootLog`.
Vantrel::VMConfiguration guestConfiguration(std::map<std::string, std::vector<Vantrel::Mount>> mounts = {},
                                            std::vector<std::shared_ptr<Vantrel::Interface>> interfaces = {},
                                            std::optional<std::filesystem::path> bootLog = std::nullopt);

std::shared_ptr<Vantrel::VZVirtualMachineInstance> makeGuest(const testsupport::SandboxFixture& fixture,
                                                             const Vantrel::VMConfiguration& configuration,
                                                             std::vector<std::string> initArgs = {});

// The guest's answer to one command on its command port (5001).
std::string guestCommand(Vantrel::VirtualMachineInstance& vm, const std::string& command);

// Writes all of `text`; reads what arrives within `limit` (at least `expected`
// bytes ends the wait early).
void writeText(int fd, const std::string& text);
std::string readFor(int fd, std::chrono::milliseconds limit, std::size_t expected);

// The next connection of the listener within 30 seconds; fails the test otherwise.
std::optional<VantrelOS::FileHandle> nextWithin30Seconds(Vantrel::VsockListener& listener);

}  // namespace vmtests
