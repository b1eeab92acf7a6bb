// `image save`: the images service writes the images as one OCI tar archive,
// at the output path or, for standard output, at a temporary archive whose
// bytes are then copied out.
#include <unistd.h>

#include <exception>

#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Image/ImageArchiveStaging.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;
namespace Staging = ImageArchiveStaging;

namespace {

// The platforms the image offers, in index order, as texts; none when its
// index cannot be read.
std::string availablePlatforms(const ClientImage& image) {
  std::string text;
  try {
    for (const auto& entry : image.index().manifests) {
      if (!entry.platform) continue;
      const std::string platform = entry.platform->description();
      if (platform == "unknown/unknown") continue;
      text += (text.empty() ? "" : ", ") + platform;
    }
  } catch (const std::exception&) {
    text.clear();
  }
  return text.empty() ? "none" : text;
}

// Every image must hold content for the platform that will be saved.
void checkPlatform(const std::vector<std::string>& references, const std::vector<ClientImage>& images,
                   const VantrelOCI::Platform& platform) {
  for (std::size_t index = 0; index < images.size(); ++index) {
    try {
      images[index].manifest(platform);
    } catch (const std::exception&) {
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "image " + references[index] + " has no content for platform " +
                             platform.description() +
                             "; available platforms: " + availablePlatforms(images[index]));
    }
  }
}

}  // namespace

void Application::ImageSave::run() {
  const auto config = loadContainerSystemConfig();
  ContainerLog::Logger logger = log();
  const auto requestedPlatform = ContainerAPIClient::DefaultPlatform::resolve(
      platform, os, arch, ContainerPersistence::processEnvironment(), &logger);

  CommandProgress progress(Staging::progressConfig("Saving image(s)", false));
  std::vector<ClientImage> images;
  for (const std::string& reference : references) {
    try {
      images.push_back(ClientImage::get(reference, config));
    } catch (const std::exception&) {
      logger.error("failed to get image for reference " + reference + ": " +
                   describeError(std::current_exception()));
    }
  }
  if (images.size() < references.size())
    throw VantrelError(VantrelError::Code::invalidArgument, "failed to save image(s)");
  if (requestedPlatform) checkPlatform(references, images, *requestedPlatform);

  if (output) {
    ClientImage::save(references, output->string(), requestedPlatform, config);
    progress.finish();
    for (const std::string& reference : references) Output::emit(reference);
    return;
  }

  // Standard output carries the archive and nothing else.
  const Staging::TemporaryArchive archive;
  archive.create();
  ClientImage::save(references, archive.path().string(), requestedPlatform, config);
  const VantrelOS::FileHandle saved = archive.openForReading();
  Staging::copyAll(saved, VantrelOS::FileHandle(STDOUT_FILENO, false));
  saved.close();
  progress.finish();
  for (const std::string& reference : references) logger.info(reference);
}

}  // namespace ContainerCommands
