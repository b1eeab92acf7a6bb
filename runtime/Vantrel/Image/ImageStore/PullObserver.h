// Lets work follow a pull while it happens: the manifests whose layers it is
// about to fetch, and each blob's bytes as they reach the ingest directory.
// Calls come from the pull's download threads, so they must be quick and
// may come at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Manifest.h"

namespace Vantrel {

class PullObserver {
 public:
  virtual ~PullObserver() = default;
  // A manifest the pull has read and is about to fetch the blobs of, with
  // its entry as the level above listed it (a platform when an index did).
  virtual void manifestFound(const VantrelOCI::Descriptor& descriptor,
                             const VantrelOCI::Manifest& manifest) = 0;
  // The first `size` bytes of the blob are in `file`; not yet verified.
  virtual void blobWritten(const std::string& digest, const std::filesystem::path& file,
                           std::int64_t size) = 0;
  // The whole blob is in `file`, checked against its digest.
  virtual void blobComplete(const std::string& digest, const std::filesystem::path& file) = 0;
};

}  // namespace Vantrel
