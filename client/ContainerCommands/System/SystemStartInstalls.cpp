// The first-run installs of `system start`: the init image, loaded from the
// platform install when it carries the configured one and pulled otherwise,
// and the default kernel, installed when the API server has none for the
// host and the user agrees (or a flag has answered already).
#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>

#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/ProgressOption.h"
#include "ContainerCommands/System/CarriedInitImage.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Platform.h"

namespace ContainerCommands {

namespace {

using ContainerAPIClient::ClientImage;
using ContainerPersistence::ContainerSystemConfig;
using TerminalProgress::ProgressTaskCoordinator;

// The install's init image when it is the one `reference` names.
std::optional<CarriedInitImage> carriedInitImage(const std::filesystem::path& installRoot,
                                                 const std::string& reference,
                                                 const ContainerSystemConfig& config) {
  auto carried = CarriedInitImage::read(installRoot);
  if (!carried || ClientImage::normalizeReference(carried->reference, config) !=
                      ClientImage::normalizeReference(reference, config))
    return std::nullopt;
  return carried;
}

// `image load` of the install's archive and the unpack for the host, with the
// display of a pull.
void loadCarriedInitImage(const CarriedInitImage& carried) {
  CommandProgress progress(makeConfig(ContainerAPIClient::Flags::Progress{}, {.description = "",
                                                                              .itemsName = "it",
                                                                              .showTasks = true,
                                                                              .showItems = true,
                                                                              .showSpeed = true,
                                                                              .ignoreSmallSize = true,
                                                                              .totalTasks = 2}));
  progress.step("Loading image", "blobs");
  const auto loaded = ClientImage::load(carried.archive.string(), false);
  const auto image = std::find_if(loaded.images.begin(), loaded.images.end(),
                                  [&](const ClientImage& each) { return each.digest() == carried.digest; });
  if (image == loaded.images.end())
    throw VantrelError(VantrelError::Code::internalError, "the images service did not load the init image " +
                                                              carried.reference + " from " +
                                                              carried.archive.string());

  progress.step("Unpacking image", "entries");
  ProgressTaskCoordinator coordinator;
  const auto unpackTask = coordinator.startTask();
  image->unpack(VantrelOCI::Platform::current(),
                ProgressTaskCoordinator::handler(unpackTask, progress.handler()));
  coordinator.finish();
  progress.finish();
}

// One line of the user's answer without its end; none at the end of input.
// A line longer than any answer is read to its end but not kept whole.
std::optional<std::string> readAnswer() {
  constexpr std::size_t kept = 256;
  std::string line;
  bool readAny = false;
  for (int c; (c = std::cin.get()) != std::char_traits<char>::eof();) {
    readAny = true;
    if (c == '\n') return line;
    if (line.size() <= kept) line.push_back(static_cast<char>(c));
  }
  if (!readAny) return std::nullopt;
  return line;
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool Application::SystemStart::initImageExists(const ContainerSystemConfig& containerSystemConfig) const {
  try {
    const std::string& reference = containerSystemConfig.vminit().image();
    const ClientImage image = ClientImage::get(reference, containerSystemConfig);
    image.getSnapshot(VantrelOCI::Platform::current());
    // An install whose agent changed carries a new image under the same
    // reference: the stored one is then an old agent's.
    if (const auto carried = carriedInitImage(installRoot, reference, containerSystemConfig))
      return carried->digest == image.digest();
    return true;
  } catch (...) {
    return false;
  }
}

void Application::SystemStart::installInitialFilesystem(
    const std::string& initImage, const ContainerSystemConfig& containerSystemConfig) const {
  auto log = this->log();
  try {
    const auto carried = carriedInitImage(installRoot, initImage, containerSystemConfig);
    Application::ImagePull pull(std::nullopt, "https", initImage);
    log.info("Installing base container filesystem...");
    if (carried)
      loadCarriedInitImage(*carried);
    else
      pull.run();
  } catch (...) {
    log.error("failed to install base container filesystem",
              ContainerLog::Metadata{{"error", describeError(std::current_exception())}});
  }
}

void Application::SystemStart::installDefaultKernel(const ContainerPersistence::URL& kernelURL,
                                                    const std::string& kernelBinaryPath,
                                                    const std::string& kernelDigest) const {
  auto log = this->log();
  if (kernelInstall && !*kernelInstall) return;
  if (!kernelInstall) {
    log.warning("No default kernel configured.");
    std::cout << "Install the recommended default kernel from [" << kernelURL.absoluteString()
              << "]? [Y/n]: " << std::flush;
    const auto answer = readAnswer();
    if (!answer) throw VantrelError(VantrelError::Code::internalError, "failed to read user input");
    if (const std::string lower = lowercased(*answer); lower != "y" && !lower.empty()) {
      log.info(
          "Please use the `container system kernel set --recommended` command to configure the default "
          "kernel");
      return;
    }
  }
  log.info("Installing kernel...");
  KernelSet::downloadAndInstallWithProgressBar(kernelURL.absoluteString(), kernelBinaryPath,
                                               Vantrel::SystemPlatform::current(), kernelDigest, true);
}

}  // namespace ContainerCommands
