/*
 * Writes a digest as text; digestString puts the algorithm's name before the hexadecimal digits.
 */
#include "VantrelOCI/Client/SHA256Digest.h"

#include "VantrelExtras/ByteBinding.h"

namespace VantrelOCI {

std::string SHA256Digest::encoded() const {
  return VantrelExtras::hexEncodedString(bytes);
}

std::string SHA256Digest::digestString() const {
  return "sha256:" + encoded();
}

}  // namespace VantrelOCI
