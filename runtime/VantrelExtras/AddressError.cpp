/*
 * Maps an error's kind to its printed name through a table indexed by the enumerator's value, so
 * both orders must match.
 */
#include "VantrelExtras/AddressError.h"

#include <array>

namespace VantrelExtras {

const std::string& AddressError::description() const noexcept {
  static const std::array<std::string, 7> names{
      "unableToParse",   "invalidZoneIdentifier", "invalidIPv4Suffix", "multipleEllipsis",
      "invalidHexGroup", "malformedAddress",      "incompleteAddress",
  };
  return names.at(static_cast<std::size_t>(base));
}

}  // namespace VantrelExtras
