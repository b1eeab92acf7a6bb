// The reference index: "state.json" under the store's root, one JSON object
// whose members map reference strings to root descriptors. There is no copy
// in memory: every call reads the file, and every change writes the whole
// file anew through a temporary file renamed over the old one, so a reader,
// or a process that was killed, finds the old or the new index, never part
// of one. Member values that are not valid descriptors are dropped on
// reading (and from the file by the next change). Calls through one manager
// run one at a time; the image store orders changes with its blob commits.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Vantrel/Image/ImageStore/ImageStore.h"

namespace Vantrel {

class ImageStore::ReferenceManager {
 public:
  // Creates the directory with missing parents and removes the temporaries
  // that writers killed before their rename left; "state.json" is left alone.
  explicit ReferenceManager(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // VantrelError notFound "image <reference> not found" when not recorded.
  Image::Description get(const std::string& reference);
  std::vector<Image::Description> list();
  // Records the reference, replacing an entry of the same reference.
  void create(const Image::Description& description);
  // Removes the reference if it is there; the file is written either way.
  void deleteReference(const std::string& reference);

 private:
  using Entries = std::map<std::string, VantrelOCI::Descriptor>;
  // VantrelError internalError "failed to load image state <reason>" when the
  // file cannot be read or is not a JSON object.
  Entries load();
  void save(const Entries& entries);

  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace Vantrel
