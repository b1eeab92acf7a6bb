// Helpers of the VM layer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/SerialQueue.h"
#include "sandbox/Settings.h"
#include "sandbox/VZError.h"
#include "sandbox/VirtualMachine.h"

namespace vmtests {

// A framework VM that is never started (no root needed), with `socketDevices`
// vsock devices, its state in a directory of the test's own.
class StoppedMachine {
 public:
  explicit StoppedMachine(std::size_t socketDevices = 1) {
    auto settings = sandbox::Settings::current();
    settings.stateRoot = directory_ / "state";
    sandbox::Settings::set(settings);
    sandbox::VZVirtualMachineConfiguration configuration;
    configuration.socketDevices.resize(socketDevices);
    vm = std::make_unique<sandbox::VZVirtualMachine>(configuration, queue);
  }
  std::shared_ptr<sandbox::VZVirtioSocketDevice> device() const {
    return std::dynamic_pointer_cast<sandbox::VZVirtioSocketDevice>(vm->socketDevices().at(0));
  }

 private:
  testsupport::TemporaryDirectory directory_;

 public:
  VantrelOS::SerialQueue queue{"vm-test"};
  std::unique_ptr<sandbox::VZVirtualMachine> vm;
};

// The VantrelError the body throws; none when it throws nothing (another
// exception fails the test).
inline std::optional<VantrelError> vantrelError(const std::function<void()>& body) {
  try {
    body();
  } catch (const VantrelError& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not a VantrelError: " << error.what();
  }
  return std::nullopt;
}

}  // namespace vmtests

#define EXPECT_VANTREL_ERROR(statement, expectedCode, expectedMessage)                  \
  do {                                                                                  \
    auto caught = ::vmtests::vantrelError([&] { statement; });                          \
    ASSERT_TRUE(caught.has_value()) << "no error from " #statement;                     \
    EXPECT_EQ(caught->code, VantrelError::Code::expectedCode) << caught->description(); \
    EXPECT_EQ(caught->message, expectedMessage);                                        \
  } while (0)
