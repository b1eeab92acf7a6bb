/*
 * Runs one container as its owner until the process is killed. It takes over the caller's sandbox
 * settings, opens the caller's store, starts an idle container, writes a ready file and then
 * sleeps for good.
 */
#include "OwnerHelper.h"

#include <unistd.h>

#include <fstream>
#include <memory>

#include "Vantrel/ContainerManager/ContainerManager.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/SystemPlatform.h"
#include "sandbox/Settings.h"

namespace containertests {

int runOwnerHelper(int argc, char** argv) {
  // The program name, the helper switch and eight values make ten.
  if (argc != 10) return 2;
  auto settings = sandbox::Settings::current();
  settings.stateRoot = argv[2];
  settings.cgroupParent = argv[3];
  // Set before the manager exists, so the sandbox lands under the caller's state root and cgroup.
  sandbox::Settings::set(settings);

  auto store = std::make_shared<Vantrel::ImageStore>(argv[4]);
  Vantrel::ContainerManager manager(
      Vantrel::Kernel(argv[5], Vantrel::SystemPlatform::current(),
                      Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {})),
      std::string(argv[6]), store);
  auto container = manager.create(argv[8], argv[7], 64ull << 20, 64ull << 20, false, false, {},
                                  [](Vantrel::LinuxContainer::Configuration& config) {
                                    config.process.arguments = {"/bin/sleep", "1000"};
                                    config.cpus = 1;
                                    config.memoryInBytes = 128ull << 20;
                                  });
  container->create();
  container->start();
  std::ofstream(argv[9]) << "ready\n";
  // Never returns, so no destructor stops the container.
  for (;;) ::pause();
}

}  // namespace containertests
