#include "SandboxHelpers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "sandbox/SocketDevice.h"

namespace sandboxtests {

std::exception_ptr await(const VantrelOS::SerialQueue& queue,
                         const std::function<void(sandbox::VZVirtualMachine::CompletionHandler)>& operation) {
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto result = done->get_future();
  queue.sync([&] { operation([done](std::exception_ptr error) { done->set_value(error); }); });
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    return std::make_exception_ptr(std::runtime_error("no completion within a minute"));
  return result.get();
}

sandbox::VZVirtualMachineConfiguration guestConfiguration(const testsupport::SandboxFixture& fixture,
                                                          const std::filesystem::path& bootLog,
                                                          const std::string& initArguments) {
  sandbox::VZVirtualMachineConfiguration configuration;
  configuration.cpuCount = 1;
  configuration.memorySize = 256ull << 20;
  configuration.bootLoader.emplace(fixture.kernel());
  configuration.bootLoader->commandLine = "console=hvc0 init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda";
  if (!initArguments.empty()) configuration.bootLoader->commandLine += " -- " + initArguments;
  configuration.storageDevices.emplace_back(std::make_shared<sandbox::VZDiskImageStorageDeviceAttachment>(
      fixture.initImage(), true, sandbox::VZDiskImageCachingMode::cached,
      sandbox::VZDiskImageSynchronizationMode::fsync));
  configuration.socketDevices.emplace_back();
  configuration.serialPorts.push_back(
      {std::make_shared<sandbox::VZFileSerialPortAttachment>(bootLog, false)});
  return configuration;
}

std::shared_ptr<sandbox::VZVirtioSocketConnection> connect(sandbox::VZVirtualMachine& vm,
                                                           const VantrelOS::SerialQueue& queue,
                                                           std::uint32_t port) {
  auto device = std::dynamic_pointer_cast<sandbox::VZVirtioSocketDevice>(vm.socketDevices().at(0));
  auto connected = std::make_shared<std::promise<std::shared_ptr<sandbox::VZVirtioSocketConnection>>>();
  auto future = connected->get_future();
  queue.sync([&] {
    device->connectToPort(port, [connected](auto connection, std::exception_ptr error) {
      if (error)
        connected->set_exception(error);
      else
        connected->set_value(connection);
    });
  });
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    throw std::runtime_error("no connection within a minute");
  return future.get();
}

void waitForGuest(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    try {
      connect(vm, queue, 1024);
      return;
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::string guestCommand(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue,
                         const std::string& command) {
  auto connection = connect(vm, queue, 5001);
  const auto line = command + "\n";
  if (::write(connection->fileDescriptor(), line.data(), line.size()) != ssize_t(line.size()))
    return "write failed";
  std::string reply;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(connection->fileDescriptor(), buffer, sizeof buffer)) > 0)
    reply.append(buffer, size_t(got));
  return reply;
}

}  // namespace sandboxtests
