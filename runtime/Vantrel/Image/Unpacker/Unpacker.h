// The way a stored image becomes a root filesystem for one platform.
#pragma once

#include <filesystem>
#include <stop_token>

#include "Vantrel/Image/Image.h"
#include "Vantrel/Mount.h"
#include "VantrelExtras/ProgressEvent.h"
#include "VantrelOCI/Platform.h"

namespace Vantrel {

class Unpacker {
 public:
  virtual ~Unpacker() = default;
  // Writes the image's layers for the platform into a new file at `path`
  // and describes it as a mount.
  virtual Mount unpack(const Image& image, const VantrelOCI::Platform& platform,
                       const std::filesystem::path& path, const VantrelExtras::ProgressHandler& progress = {},
                       std::stop_token stop = {}) = 0;
};

}  // namespace Vantrel
