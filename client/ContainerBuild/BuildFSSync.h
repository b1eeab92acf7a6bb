// Serves the builder the files of the build context: the attributes of one
// entry ("Info"), a byte range of one file ("Read"), and the entries that
// match a set of patterns ("Walk") as a JSON listing or as a tar archive sent
// in 4 MiB pieces. It only reads the context; a tar walk writes one
// temporary archive outside it and removes it again. Nothing that resolves
// outside the context directory is served.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "ContainerBuild/BuildFSSyncError.h"
#include "ContainerBuild/BuildPipelineHandler.h"

namespace ContainerBuild {

class BuildFSSync : public BuildPipelineHandler {
 public:
  // 4 MiB: the largest piece of a tar walk.
  static constexpr std::size_t tarChunkSize = 0x400000;

  // The directory with every link in its path resolved. contextNotFound when
  // nothing is there, contextIsNotDirectory when it is no directory.
  explicit BuildFSSync(const std::filesystem::path& contextDir);

  const std::filesystem::path& contextDir() const { return contextDir_; }

  bool accept(const proto::ServerStream& packet) override;
  void handle(const PacketSender& sender, const proto::ServerStream& packet) override;

  void read(const PacketSender& sender, const proto::BuildTransfer& transfer, const std::string& buildID);
  void info(const PacketSender& sender, const proto::BuildTransfer& transfer, const std::string& buildID);
  void walk(const PacketSender& sender, const proto::BuildTransfer& transfer, const std::string& buildID);

  // Where the temporary archives of tar walks go; the system's temporary
  // directory unless set.
  void setTemporaryDirectory(std::filesystem::path directory) { temporaryDirectory_ = std::move(directory); }

 private:
  std::filesystem::path locate(const proto::BuildTransfer& transfer, bool lookBelowContext) const;

  std::filesystem::path contextDir_;
  std::filesystem::path temporaryDirectory_;
  std::mutex mutex_;
};

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, no fractions.
std::string rfc3339(std::int64_t secondsSinceEpoch);

}  // namespace ContainerBuild
