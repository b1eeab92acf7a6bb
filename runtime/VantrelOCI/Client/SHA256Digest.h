// The text forms of a computed SHA-256 digest.
#pragma once

#include <string>

#include "VantrelOCI/SHA256.h"

namespace VantrelOCI {

struct SHA256Digest {
  SHA256Value bytes{};

  // 64 lower-case hexadecimal digits, in byte order.
  std::string encoded() const;
  // "sha256:" + encoded()
  std::string digestString() const;
};

}  // namespace VantrelOCI
