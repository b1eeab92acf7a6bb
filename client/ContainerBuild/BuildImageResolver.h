// Answers the builder's image lookups ("resolver" stage, "/resolve"): makes
// the image available through the images service (pulling it when asked to
// or when it is missing), finds its configuration for the wanted platform in
// the build's content store and sends it back with the image's digest. No
// layer data goes out here; the builder reads layers through the content
// proxy.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "ContainerBuild/BuildPipelineHandler.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "VantrelOCI/Content/ContentStore.h"

namespace ContainerBuild {

class BuildImageResolver : public BuildPipelineHandler {
 public:
  class Error : public std::exception {
   public:
    enum class Kind { imageTransferMissing, tagMissing, platformMissing, unknownPlatformForImage };
    static Error imageTransferMissing() { return {Kind::imageTransferMissing, "imageTransfer is missing"}; }
    static Error tagMissing() { return {Kind::tagMissing, "tag parameter missing in metadata"}; }
    static Error platformMissing() {
      return {Kind::platformMissing, "platform parameter missing in metadata"};
    }
    static Error unknownPlatformForImage(const std::string& platform, const std::string& reference) {
      return {Kind::unknownPlatformForImage,
              "platform " + platform + " for image " + reference + " not found"};
    }
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Error(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    Kind kind_;
    std::string description_;
  };

  // How an image is made available: pulled always, or fetched (the local
  // image when there is one). The images service's by default.
  using ImageSource = std::function<ContainerAPIClient::ClientImage(
      const std::string& reference, const VantrelOCI::Platform& platform, bool pull,
      const ContainerAPIClient::ClientImage::ProgressHandler& progress)>;

  BuildImageResolver(std::shared_ptr<VantrelOCI::ContentStore> contentStore, bool quiet, int output,
                     bool pull, ContainerPersistence::ContainerSystemConfig containerSystemConfig,
                     ImageSource imageSource = {});

  bool accept(const proto::ServerStream& packet) override;
  void handle(const PacketSender& sender, const proto::ServerStream& packet) override;

 private:
  ContainerAPIClient::ClientImage obtain(const std::string& reference,
                                         const VantrelOCI::Platform& platform) const;

  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  bool quiet_;
  int output_;
  bool pull_;
  ContainerPersistence::ContainerSystemConfig containerSystemConfig_;
  ImageSource imageSource_;
};

}  // namespace ContainerBuild
