/*
 * Gets rid of writable layers in two steps: free() renames a layer into a private directory and
 * queues its new path, and one worker thread takes paths from the front of the queue and deletes
 * them. The mutex guards the queue and the name counter, and is not held during a deletion, so
 * callers do not wait for the disk.
 */
#include "apiserver/DeletedLayers.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace apiserver {

namespace fs = std::filesystem;

DeletedLayers::DeletedLayers(fs::path directory, ContainerLog::Logger log)
    : directory_(std::move(directory)), log_(std::move(log)) {
  std::error_code error;
  fs::create_directories(directory_, error);
  // The queue is filled before the worker starts, so no lock is needed here, and earlier leftovers
  // come before new layers.
  for (const auto& entry : fs::directory_iterator(directory_, error)) waiting_.push_back(entry.path());
  worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
}

DeletedLayers::~DeletedLayers() = default;

void DeletedLayers::free(const fs::path& layer) {
  {
    std::lock_guard lock(mutex_);
    for (;;) {
      const fs::path target = directory_ / (std::to_string(nextName_++) + ".ext4");
      // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of overwriting it; the
      // counter starts at 0 in each server, so with "0.ext4" left over the next try is "1.ext4".
      if (::renameat2(AT_FDCWD, layer.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        waiting_.push_back(target);
        queued_.notify_one();
        return;
      }
      if (errno == ENOENT) return;
      // A name an earlier server left, still waiting to be freed.
      if (errno != EEXIST) break;
    }
  }
  std::error_code error;
  fs::remove(layer, error);
  if (error)
    log_.warning("failed to remove a deleted container's writable layer",
                 ContainerLog::Metadata{{"path", layer.string()}, {"error", error.message()}});
}

void DeletedLayers::work(std::stop_token stop) {
  for (;;) {
    fs::path layer;
    {
      std::unique_lock lock(mutex_);
      if (!queued_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
      layer = std::move(waiting_.front());
      waiting_.pop_front();
    }
    std::error_code error;
    fs::remove_all(layer, error);
    if (error)
      log_.warning("failed to free a deleted container's writable layer",
                   ContainerLog::Metadata{{"path", layer.string()}, {"error", error.message()}});
  }
}

}  // namespace apiserver
