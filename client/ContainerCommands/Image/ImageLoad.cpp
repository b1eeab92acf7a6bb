// `image load`: the images service imports an OCI tar archive, read from a
// path or staged from standard input in a temporary archive, and every image
// it loaded is unpacked.
#include <unistd.h>

#include <filesystem>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Image/ImageArchiveStaging.h"
#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Image/QuotedList.h"
#include "ContainerCommands/Output/Output.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;
using TerminalProgress::ProgressTaskCoordinator;
namespace Staging = ImageArchiveStaging;

void Application::ImageLoad::run() {
  ContainerLog::Logger logger = log();
  // Named on every run, made only for standard input; removed on the way out.
  const Staging::TemporaryArchive staged;
  std::filesystem::path archive = staged.path();
  if (input) {
    std::error_code error;
    if (!std::filesystem::exists(*input, error)) {
      logger.error("file does not exist", ContainerLog::Metadata{{"path", input->string()}});
      throw ArgumentParser::ExitCode(1);
    }
    archive = *input;
  } else {
    staged.create();
    const VantrelOS::FileHandle file = staged.openForWriting();
    Staging::copyAll(VantrelOS::FileHandle(STDIN_FILENO, false), file);
    file.close();
  }

  CommandProgress progress(Staging::progressConfig("", true));
  progress.bar().setDescription("Loading tar archive");
  const auto loaded = ClientImage::load(archive.string(), force);
  if (!loaded.rejectedMembers.empty())
    logger.warning("archive contains invalid members",
                   ContainerLog::Metadata{{"paths", quotedList(loaded.rejectedMembers)}});

  ProgressTaskCoordinator coordinator;
  const auto unpackTask = coordinator.startTask();
  progress.step("Unpacking image", "entries");
  for (const ClientImage& image : loaded.images)
    image.unpack(std::nullopt, ProgressTaskCoordinator::handler(unpackTask, progress.handler()));
  coordinator.finish();
  progress.finish();
  for (const ClientImage& image : loaded.images) Output::emit(image.reference());
}

}  // namespace ContainerCommands
