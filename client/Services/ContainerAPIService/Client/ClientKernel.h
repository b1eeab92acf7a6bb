// Installing guest kernels on the API server and reading a platform's
// default kernel. Each call opens its own connection and waits for the reply
// without limit.
#pragma once

#include <optional>
#include <string>

#include "TerminalProgress/ProgressUpdateEvent.h"
#include "Vantrel/Kernel.h"
#include "Vantrel/SystemPlatform.h"

namespace ContainerAPIClient {

struct ClientKernel {
  ClientKernel() = delete;

  static void installKernel(const std::string& kernelFilePath, const Vantrel::SystemPlatform& platform,
                            bool force);
  // `tarFile` is the archive's location (a local path or a download URL),
  // sent as given; `kernelFilePath` is the kernel's path inside it. With a
  // progress handler the server's progress reaches it until this returns.
  static void installKernelFromTar(const std::string& tarFile, const std::string& kernelFilePath,
                                   const Vantrel::SystemPlatform& platform,
                                   const TerminalProgress::ProgressHandler& progressUpdate,
                                   const std::optional<std::string>& expectedDigest, bool force);
  // VantrelError notFound naming the architecture and the command that sets
  // a kernel when the server has none for the platform.
  static Vantrel::Kernel getDefaultKernel(const Vantrel::SystemPlatform& platform);
};

}  // namespace ContainerAPIClient
