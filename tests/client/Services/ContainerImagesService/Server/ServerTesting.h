// The images service's stores in one process, over a private directory, with
// images loaded from layouts the tests write.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../../ContainerPlugin/PluginTestSupport.h"
#include "Services/ContainerImagesService/Server/ContentStoreService.h"
#include "TestImages.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"

namespace servertest {

namespace fs = std::filesystem;

struct Stores {
  testsupport::TemporaryDirectory root;
  plugintest::RecordingLog log;
  std::shared_ptr<ContainerImagesService::ContentStoreService> content =
      std::make_shared<ContainerImagesService::ContentStoreService>(root.path(), log.logger);
  std::shared_ptr<Vantrel::ImageStore> images =
      std::make_shared<Vantrel::ImageStore>(root.path(), content->contentStore());

  // Loads the image written with `platforms` under `reference`.
  Vantrel::Image load(const std::string& reference,
                      const std::vector<imagesservicetest::PlatformImage>& platforms = {{}}) {
    testsupport::TemporaryDirectory layout;
    imagesservicetest::writeImage(layout.path(), reference, platforms);
    return images->load(layout.path()).at(0);
  }
};

}  // namespace servertest
