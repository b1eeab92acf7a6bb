#include "ContainerBuild/BuildImageResolver.h"

#include "JSONCoding/JSONCoding.h"
#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/ProgressConfig.h"
#include "VantrelOCI/Image.h"

namespace ContainerBuild {

BuildImageResolver::BuildImageResolver(std::shared_ptr<VantrelOCI::ContentStore> contentStore, bool quiet,
                                       int output, bool pull,
                                       ContainerPersistence::ContainerSystemConfig containerSystemConfig,
                                       ImageSource imageSource)
    : contentStore_(std::move(contentStore)),
      quiet_(quiet),
      output_(output),
      pull_(pull),
      containerSystemConfig_(std::move(containerSystemConfig)),
      imageSource_(std::move(imageSource)) {
  if (!imageSource_) {
    imageSource_ = [config = containerSystemConfig_](
                       const std::string& reference, const VantrelOCI::Platform& platform, bool pull,
                       const ContainerAPIClient::ClientImage::ProgressHandler& progress) {
      using ContainerAPIClient::ClientImage;
      using ContainerAPIClient::RequestScheme;
      return pull ? ClientImage::pull(reference, platform, RequestScheme::https, config, progress, 3)
                  : ClientImage::fetch(reference, platform, RequestScheme::https, config, progress, 3);
    };
  }
}

bool BuildImageResolver::accept(const proto::ServerStream& packet) {
  if (!packet.has_image_transfer()) return false;
  const auto& metadata = packet.image_transfer().metadata();
  const auto stage = metadata.find("stage");
  const auto method = metadata.find("method");
  return stage != metadata.end() && stage->second == "resolver" && method != metadata.end() &&
         method->second == "/resolve";
}

ContainerAPIClient::ClientImage BuildImageResolver::obtain(const std::string& reference,
                                                           const VantrelOCI::Platform& platform) const {
  TerminalProgress::ProgressConfig::Parameters parameters;
  parameters.terminal = output_;
  parameters.description = "Pulling " + reference;
  parameters.itemsName = "it";
  parameters.showSpinner = true;
  parameters.showDescription = true;
  parameters.showPercent = true;
  parameters.showProgressBar = true;
  parameters.showSize = true;
  parameters.showSpeed = true;
  parameters.showTime = true;
  parameters.showTasks = false;
  parameters.showItems = false;
  parameters.width = 120;
  parameters.clearOnFinish = true;
  parameters.disableProgressUpdates = quiet_;
  parameters.outputMode = TerminalProgress::ProgressConfig::OutputMode::ansi;
  TerminalProgress::ProgressBar bar{TerminalProgress::ProgressConfig(parameters)};
  bar.start(0.04);
  try {
    auto image = imageSource_(
        reference, platform, pull_,
        [&bar](const std::vector<TerminalProgress::ProgressUpdateEvent>& events) { bar.handler(events); });
    bar.finish(false);
    return image;
  } catch (...) {
    bar.finish(false);
    throw;
  }
}

void BuildImageResolver::handle(const PacketSender& sender, const proto::ServerStream& packet) {
  if (!packet.has_image_transfer()) throw Error::imageTransferMissing();
  const auto& transfer = packet.image_transfer();
  const auto& metadata = transfer.metadata();
  const auto ref = metadata.find("ref");
  if (ref == metadata.end()) throw Error::tagMissing();
  const auto platformText = metadata.find("platform");
  if (platformText == metadata.end()) throw Error::platformMissing();
  const auto platform = VantrelOCI::Platform::from(platformText->second);

  const auto image = obtain(ref->second, platform);
  const auto index = image.index();
  for (const auto& entry : index.manifests) {
    if (!entry.platform || !(*entry.platform == platform)) continue;
    const auto manifest = image.manifest(*entry.platform);
    const auto config = contentStore_->get<VantrelOCI::Image>(manifest.config.digest);
    if (!config) continue;
    proto::ClientStream reply;
    reply.set_build_id(packet.build_id());
    auto& answer = *reply.mutable_image_transfer();
    answer.set_id(transfer.id());
    answer.set_direction(proto::INTO);
    answer.set_tag(image.digest());
    answer.set_data(JSONCoding::encode(*config));
    answer.set_complete(true);
    auto& out = *answer.mutable_metadata();
    out["os"] = "linux";
    out["stage"] = "resolver";
    out["method"] = "/resolve";
    out["ref"] = ref->second;
    out["platform"] = platform.description();
    sender.yield(std::move(reply));
    return;
  }
  throw Error::unknownPlatformForImage(platform.description(), ref->second);
}

}  // namespace ContainerBuild
