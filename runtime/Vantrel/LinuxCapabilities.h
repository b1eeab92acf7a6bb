// The five capability sets a guest process starts with.
#pragma once

#include <vector>

#include "VantrelOCI/Runtime/Process.h"
#include "VantrelOS/Linux/Capabilities.h"

namespace Vantrel {

struct LinuxCapabilities {
  std::vector<VantrelOS::CapabilityName> bounding;
  std::vector<VantrelOS::CapabilityName> effective;
  std::vector<VantrelOS::CapabilityName> inheritable;
  std::vector<VantrelOS::CapabilityName> permitted;
  std::vector<VantrelOS::CapabilityName> ambient;

  LinuxCapabilities() = default;
  LinuxCapabilities(std::vector<VantrelOS::CapabilityName> bounding,
                    std::vector<VantrelOS::CapabilityName> effective,
                    std::vector<VantrelOS::CapabilityName> inheritable,
                    std::vector<VantrelOS::CapabilityName> permitted,
                    std::vector<VantrelOS::CapabilityName> ambient);
  // `capabilities` bounding, effective and permitted; nothing inheritable or ambient.
  explicit LinuxCapabilities(const std::vector<VantrelOS::CapabilityName>& capabilities);

  // The 14 capabilities a container process gets unless told otherwise, in
  // bounding, effective and permitted.
  static const LinuxCapabilities& defaultOCICapabilities();
  // Every capability in all five sets.
  static const LinuxCapabilities& allCapabilities();

  // Each set as its "CAP_" names in order; an empty set is left out.
  VantrelOCI::LinuxCapabilities toOCI() const;

  friend bool operator==(const LinuxCapabilities&, const LinuxCapabilities&) = default;
};

}  // namespace Vantrel
