// A session bus of a test's own (dbus-daemon on a socket in a temporary
// directory), watched by dbus-monitor for the desktop notification service's
// calls; both stop when the value goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RegistryFixture.h"
#include "TestSupport.h"

namespace facadetest {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const auto socket = directory_ / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                             "--address=" + address_},
                    directory_ / "daemon.log");
    const auto deadline = std::chrono::steady_clock::now() + testsupport::peerStartLimit;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    monitor_.emplace(std::vector<std::string>{"dbus-monitor", "--address", address_,
                                              "interface='org.freedesktop.Notifications'"},
                     directory_ / "monitor.log");
    // The monitor announces itself once the bus has made it one.
    waitForLog("NameLost");
  }

  const std::string& address() const { return address_; }

  bool waitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (monitor_ && monitor_->log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string log() const { return monitor_ ? monitor_->log() : ""; }

 private:
  testsupport::TemporaryDirectory directory_;
  std::string address_;
  std::optional<testsupport::BackgroundProcess> daemon_;
  std::optional<testsupport::BackgroundProcess> monitor_;
};

}  // namespace facadetest
