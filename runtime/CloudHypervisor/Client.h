// A client of one virtual machine monitor's REST API on its Unix-domain
// socket: create, boot, pause, resume, shut down and inspect the VM, add and
// remove devices, and ping, inspect and shut down the monitor. Each call is
// one HTTP exchange on a new connection; the client remembers nothing about
// the VM between calls and checks no order of calls. Calls may run from
// several threads at once.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CloudHypervisor/DeviceConfig.h"
#include "CloudHypervisor/Error.h"
#include "CloudHypervisor/HTTPOverUDSClient.h"
#include "CloudHypervisor/VmConfig.h"
#include "CloudHypervisor/VmInfo.h"

namespace CloudHypervisor {

class Client {
 public:
  // `socketURL` names the API socket as a file URL ("file:///run/vmm.sock");
  // anything else throws Error::InvalidSocketPath with the text as given.
  // The socket is not touched until the first call.
  Client(std::string_view socketURL, std::shared_ptr<spdlog::logger> logger,
         std::chrono::nanoseconds requestTimeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // After shutdown every call fails with Error::Transport.
  void shutdown();

  // Every call throws Error: Transport or InvalidSocketPath when the
  // exchange fails, Http for a status outside 200 to 299 (with the answer's
  // body as received), Decoding when a successful answer is not the record.
  void vmCreate(const VmConfig& config);
  void vmBoot();
  void vmShutdown();
  void vmPause();
  void vmResume();
  VmInfo vmInfo();
  PciDeviceInfo vmAddDisk(const DiskConfig& disk);
  PciDeviceInfo vmAddFs(const FsConfig& fs);
  PciDeviceInfo vmAddNet(const NetConfig& net);
  PciDeviceInfo vmAddVsock(const VsockConfig& vsock);
  void vmRemoveDevice(const std::string& id);
  VmmPingResponse vmmPing();
  void vmmShutdown();
  VmmInfo vmmInfo();

 private:
  void sendVoid(const std::string& method, const std::string& path,
                const std::optional<std::vector<std::uint8_t>>& body);
  // The answer body of a successful exchange, for the caller to decode.
  std::vector<std::uint8_t> sendForBody(const std::string& method, const std::string& path,
                                        const std::optional<std::vector<std::uint8_t>>& body);

  std::unique_ptr<HTTPOverUDSClient> http_;
};

}  // namespace CloudHypervisor
