#include "VantrelOCI/Client/SHA256Digest.h"

namespace VantrelOCI {

std::string SHA256Digest::encoded() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text += hex[byte >> 4];
    text += hex[byte & 0xF];
  }
  return text;
}

std::string SHA256Digest::digestString() const {
  return "sha256:" + encoded();
}

}  // namespace VantrelOCI
