#include "BootHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "sandbox/Settings.h"
#include "sandbox/UserNamespace.h"
#include "sandbox/VirtualMachine.h"

namespace sandboxtests {

int runBootHelper(int argc, char** argv) {
  if (argc != 6) return 2;
  auto settings = sandbox::Settings::current();
  settings.stateRoot = argv[2];
  settings.cgroupParent = argv[3];
  sandbox::Settings::set(settings);

  sandbox::VZVirtualMachineConfiguration configuration;
  configuration.memorySize = 128ull << 20;
  configuration.bootLoader.emplace(argv[5]);
  configuration.bootLoader->commandLine = "init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda";
  configuration.storageDevices.emplace_back(std::make_shared<sandbox::VZDiskImageStorageDeviceAttachment>(
      argv[4], true, sandbox::VZDiskImageCachingMode::cached,
      sandbox::VZDiskImageSynchronizationMode::fsync));
  configuration.socketDevices.emplace_back();
  sandbox::VZVirtioNetworkDeviceConfiguration network;
  network.attachment = std::make_shared<sandbox::VZNATNetworkDeviceAttachment>();
  network.guest.ipv4Address = VantrelExtras::CIDRv4("192.168.140.2/24");
  network.guest.ipv4Gateway = VantrelExtras::IPv4Address("192.168.140.1");
  configuration.networkDevices.push_back(network);

  VantrelOS::SerialQueue queue("boot-helper");
  sandbox::VZVirtualMachine vm(configuration, queue);
  std::promise<std::exception_ptr> started;
  queue.sync([&] { vm.start([&](std::exception_ptr error) { started.set_value(error); }); });
  if (started.get_future().get()) return 1;
  for (;;) ::pause();
}

int runNamespaceMaker(int argc, char** argv) {
  if (argc != 3) return 2;
  const VantrelOS::UniqueDescriptor held(::open(argv[2], O_RDONLY | O_CLOEXEC));
  if (!held.valid()) return 1;
  const auto ids = sandbox::Settings::current().guestIds;
  for (;;) sandbox::makeUserNamespace(ids);
}

}  // namespace sandboxtests
