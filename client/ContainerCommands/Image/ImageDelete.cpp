// `image delete` (rm): named images or all of them, one at a time, sparing
// the images the platform itself runs on; then one clean-up of the content
// that no image uses any more.
#include <exception>

#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Image/QuotedList.h"
#include "ContainerCommands/Output/ByteCount.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;

// Leaves exactly one source of images. removeImage() depends on this: with --all it never looks at
// options.images, so names given alongside would be ignored without a word.
void Application::DeleteImageImplementation::validate(const RemoveImageOptions& options) {
  if (options.images.empty() && !options.all)
    throw VantrelError(VantrelError::Code::invalidArgument, "no images specified and --all not supplied");
  if (!options.images.empty() && options.all)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "explicitly supplied images conflict with the --all flag");
}

void Application::DeleteImageImplementation::removeImage(
    const RemoveImageOptions& options,
    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig, ContainerLog::Logger& log) {
  std::vector<ClientImage> images;
  std::vector<std::string> failures;
  if (options.all) {
    images = ClientImage::list();
  } else {
    // Missing names come back in found.error instead of stopping the command. For `delete a b`
    // with b missing, a is still deleted and the final error names b; with --force, b is dropped.
    ClientImage::FoundImages found = ClientImage::get(options.images, containerSystemConfig);
    images = std::move(found.images);
    if (!options.force) failures = std::move(found.error);
  }

  bool deletedAny = false;
  for (const ClientImage& image : images) {
    const std::string& reference = image.reference();
    // A platform image is passed over silently, even when named explicitly, and does not count as
    // a failure.
    if (ContainerAPIClient::Utility::isInfraImage(reference, containerSystemConfig.build().image(),
                                                  containerSystemConfig.vminit().image()))
      continue;
    // Caught per image, so one failed deletion does not keep the remaining images from being
    // tried.
    try {
      ClientImage::delete_(reference, false);
      Output::emit(reference);
      deletedAny = true;
    } catch (const std::exception&) {
      log.error("failed to delete " + reference + ": " + describeError(std::current_exception()));
      failures.push_back(reference);
    }
  }

  // Runs before the failure is thrown, so content released by the successful deletions is
  // reclaimed even when others failed. It also runs when nothing was deleted, but then the freed
  // size is not logged.
  const auto freed = ClientImage::cleanUpOrphanedBlobs().second;
  if (deletedAny) log.info("Reclaimed " + formatByteCount(freed) + " in disk space");
  if (!failures.empty())
    throw VantrelError(VantrelError::Code::internalError,
                       "failed to delete one or more images: " + quotedList(failures));
}

void Application::ImageDelete::validate() const {
  DeleteImageImplementation::validate(options);
}

// Expects options that have passed validate(), as removeImage() does not check them again. The
// logger is kept in a local because removeImage() takes it by non-const reference.
void Application::ImageDelete::run() {
  const auto config = loadContainerSystemConfig();
  ContainerLog::Logger logger = log();
  DeleteImageImplementation::removeImage(options, config, logger);
}

}  // namespace ContainerCommands
