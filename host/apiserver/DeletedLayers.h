// Freeing a deleted container's writable layer: its blocks lie scattered
// over the layer's whole size, and on a busy disk unlinking it has taken
// over 20 seconds, which a delete (and an auto-removal that a caller waits
// for) should not wait for. A delete moves the layer into this object's
// directory, which takes no time, and a worker frees it afterwards. What an
// earlier server left there is freed first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ContainerLog/Logger.h"

namespace apiserver {

class DeletedLayers {
 public:
  // `directory` is this object's alone, on the same filesystem as the
  // layers it is given.
  DeletedLayers(std::filesystem::path directory, ContainerLog::Logger log);
  // Finishes the layer being freed; the others are left to the next server.
  ~DeletedLayers();
  DeletedLayers(const DeletedLayers&) = delete;
  DeletedLayers& operator=(const DeletedLayers&) = delete;

  // Takes `layer` away from its place at once and frees it later; a layer
  // that cannot be moved is removed here. A missing layer is no error.
  void free(const std::filesystem::path& layer);

 private:
  void work(std::stop_token stop);

  const std::filesystem::path directory_;
  ContainerLog::Logger log_;

  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<std::filesystem::path> waiting_;
  std::uint64_t nextName_ = 0;
  // Last: joined before the state above goes.
  std::jthread worker_;
};

}  // namespace apiserver
