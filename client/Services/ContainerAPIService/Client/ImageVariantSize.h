// The bytes one platform of an image takes: its index entry, its manifest's
// configuration and all its layers. None when the sum does not fit.
#pragma once

#include <cstdint>
#include <optional>

#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Manifest.h"

namespace ContainerAPIClient {

inline std::optional<std::int64_t> variantSize(const VantrelOCI::Descriptor& entry,
                                               const VantrelOCI::Manifest& manifest) {
  std::int64_t size = 0;
  if (__builtin_add_overflow(entry.size, manifest.config.size, &size)) return std::nullopt;
  for (const auto& layer : manifest.layers)
    if (__builtin_add_overflow(size, layer.size, &size)) return std::nullopt;
  return size;
}

}  // namespace ContainerAPIClient
