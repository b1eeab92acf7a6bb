// A blob file opened once for reading. The last path component is never
// followed when it is a symbolic link, and only regular files are read.
// All reads share the one read position of the open file, so one caller uses
// an object at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "VantrelOCI/Content/Content.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOCI {

class LocalContent : public Content {
 public:
  // 4 MiB: the most a document read whole may hold.
  static const std::uint64_t maxDecodedSize;

  // VantrelError notFound "content at path <path>" when it cannot be opened;
  // internalError when it cannot be examined or is not a regular file.
  explicit LocalContent(std::filesystem::path path);
  LocalContent(const LocalContent&) = delete;
  LocalContent& operator=(const LocalContent&) = delete;

  const std::filesystem::path& path() const override { return path_; }
  SHA256Value digest() override;
  std::uint64_t size() override;
  std::vector<std::uint8_t> data() override;
  std::optional<std::vector<std::uint8_t>> data(std::uint64_t offset, std::int64_t length) override;

 private:
  void seek(std::uint64_t offset);

  std::filesystem::path path_;
  VantrelOS::UniqueDescriptor fd_;
};

}  // namespace VantrelOCI
