// Formatting a container's empty writable layer is a good part of a create.
// One layer of the size most containers take is formatted ahead, in the
// background, and handed to the next create that asks for that size; a
// create that finds none formats its own as before. A spare has never been
// in a container: each is a fresh, empty filesystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ContainerLog/Logger.h"

namespace apiserver {

class SpareWritableLayer {
 public:
  // Spares of `size` bytes live in `directory`, which is this object's
  // alone and on the same filesystem as the layers it hands out. What an
  // earlier server left there is never handed out; it goes before the
  // first spare is formatted.
  SpareWritableLayer(std::filesystem::path directory, std::uint64_t size, ContainerLog::Logger log);
  // Waits for a spare being formatted.
  ~SpareWritableLayer();
  SpareWritableLayer(const SpareWritableLayer&) = delete;
  SpareWritableLayer& operator=(const SpareWritableLayer&) = delete;

  // Puts an empty ext4 layer of `size` bytes at `image`, which must not
  // exist: the spare when it has that size and is ready (the next one is
  // then formatted in the background), else a newly formatted one.
  void make(const std::filesystem::path& image, std::uint64_t size);

  // A sparse, empty ext4 image; only what is written to it takes space.
  static void format(const std::filesystem::path& image, std::uint64_t size);

 private:
  bool takeSpare(const std::filesystem::path& image);
  // Under mutex_: formats the next spare unless one is ready or under way.
  void refillLocked();

  const std::filesystem::path directory_;
  const std::filesystem::path spare_;
  const std::uint64_t size_;
  ContainerLog::Logger log_;

  std::mutex mutex_;
  bool ready_ = false;
  bool formatting_ = false;
  // Last: joined before the state above goes.
  std::jthread worker_;
};

}  // namespace apiserver
