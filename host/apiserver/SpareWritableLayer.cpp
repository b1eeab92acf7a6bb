#include "apiserver/SpareWritableLayer.h"

#include <fcntl.h>

#include <cstdio>

#include "VantrelEXT4/Formatter.h"

namespace apiserver {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t blockSize = 4096;

}  // namespace

SpareWritableLayer::SpareWritableLayer(fs::path directory, std::uint64_t size, ContainerLog::Logger log)
    : directory_(std::move(directory)),
      spare_(directory_ / ("spare-" + std::to_string(size) + ".ext4")),
      size_(size),
      log_(std::move(log)) {}

SpareWritableLayer::~SpareWritableLayer() = default;

void SpareWritableLayer::format(const fs::path& image, std::uint64_t size) {
  VantrelEXT4::EXT4::Formatter formatter(VantrelEXT4::FilePath(image), blockSize, size,
                                         VantrelEXT4::EXT4::JournalConfig::defaultConfig());
  formatter.close();
}

void SpareWritableLayer::make(const fs::path& image, std::uint64_t size) {
  if (size == size_ && takeSpare(image)) return;
  format(image, size);
  if (size != size_) return;
  // The first create of this size finds no spare: from then on there is one.
  std::lock_guard lock(mutex_);
  refillLocked();
}

bool SpareWritableLayer::takeSpare(const fs::path& image) {
  std::lock_guard lock(mutex_);
  if (!ready_) return false;
  ready_ = false;
  // Never over a file that is there: the caller's directory is new.
  const bool taken = ::renameat2(AT_FDCWD, spare_.c_str(), AT_FDCWD, image.c_str(), RENAME_NOREPLACE) == 0;
  if (!taken) {
    std::error_code ignored;
    fs::remove(spare_, ignored);
  }
  refillLocked();
  return taken;
}

void SpareWritableLayer::refillLocked() {
  if (ready_ || formatting_) return;
  formatting_ = true;
  // The thread before has finished: it cleared formatting_ as its last step.
  worker_ = std::jthread([this] {
    const fs::path partial = spare_.string() + ".partial";
    bool made = false;
    try {
      // Nothing here is ready to hand out: what is left is a spare of an
      // earlier server, which a crash may have cut short before it reached
      // the disk whole, or one cut short here. Freeing a layer's scattered
      // blocks takes a while, so it is done here and not while starting.
      fs::remove_all(directory_);
      fs::create_directories(directory_);
      format(partial, size_);
      fs::rename(partial, spare_);
      made = true;
    } catch (const std::exception& error) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      log_.warning("failed to format a spare writable layer",
                   ContainerLog::Metadata{{"error", std::string(error.what())}});
    }
    std::lock_guard lock(mutex_);
    ready_ = made;
    formatting_ = false;
  });
}

}  // namespace apiserver
