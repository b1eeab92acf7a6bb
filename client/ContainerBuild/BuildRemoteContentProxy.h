// Answers the builder's content-store requests from the client's content
// store: the size of a blob ("Info") and a byte range or the size of a blob
// ("ReaderAt"), named by the method paths of the containerd content service.
// It only reads; every other method is refused.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ContainerBuild/BuildPipelineHandler.h"
#include "VantrelOCI/Content/ContentStore.h"

namespace ContainerBuild {

class BuildRemoteContentProxy : public BuildPipelineHandler {
 public:
  enum class ContentStoreMethod { info, readerAt, delete_, update, walk };
  static constexpr const char* infoPath = "/containerd.services.content.v1.Content/Info";
  static constexpr const char* readerAtPath = "/containerd.services.content.v1.Content/ReaderAt";
  // The method for a path, compared exactly; none for any other text.
  static std::optional<ContentStoreMethod> methodFor(const std::string& path);

  class Error : public std::exception {
   public:
    enum class Kind {
      unknownMethod,
      invalidOffsetSizeForContent,
      imageTransferMissing,
      methodMissing,
      contentMissing
    };
    static Error unknownMethod(const std::string& method) {
      return {Kind::unknownMethod, "unknown content-store method " + method};
    }
    static Error invalidOffsetSizeForContent(const std::string& digest, std::uint64_t offset,
                                             std::int64_t length) {
      return {Kind::invalidOffsetSizeForContent, "invalid request for content: " + digest +
                                                     " with offset: " + std::to_string(offset) +
                                                     " size: " + std::to_string(length)};
    }
    static Error imageTransferMissing() { return {Kind::imageTransferMissing, "imageTransfer is missing"}; }
    static Error methodMissing() { return {Kind::methodMissing, "method is missing in request"}; }
    static Error contentMissing() { return {Kind::contentMissing, "content cannot be found"}; }

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Error(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    Kind kind_;
    std::string description_;
  };

  explicit BuildRemoteContentProxy(std::shared_ptr<VantrelOCI::ContentStore> local)
      : local_(std::move(local)) {}

  bool accept(const proto::ServerStream& packet) override;
  void handle(const PacketSender& sender, const proto::ServerStream& packet) override;

  void info(const PacketSender& sender, const proto::ImageTransfer& transfer, const std::string& buildID);
  void readerAt(const PacketSender& sender, const proto::ImageTransfer& transfer, const std::string& buildID);

 private:
  std::shared_ptr<VantrelOCI::ContentStore> local_;
};

}  // namespace ContainerBuild
