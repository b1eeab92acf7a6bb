/*
 * Turns enum values of the monitor's API into their JSON texts and back. Both directions forward
 * to the Coding specialisation of the enum in question, so these functions hold no table of texts
 * of their own to keep in step.
 */
#include "CloudHypervisor/JSONForms.h"

namespace CloudHypervisor {

std::string_view rawValue(ImageType type) {
  return JSONCoding::Coding<ImageType>::name(type);
}

std::optional<ImageType> imageTypeFromRawValue(std::string_view text) {
  return JSONCoding::Coding<ImageType>::fromName(text);
}

std::string_view rawValue(ConsoleConfig::Mode mode) {
  return JSONCoding::Coding<ConsoleConfig::Mode>::name(mode);
}

std::optional<ConsoleConfig::Mode> consoleModeFromRawValue(std::string_view text) {
  return JSONCoding::Coding<ConsoleConfig::Mode>::fromName(text);
}

std::string_view rawValue(VmState state) {
  return JSONCoding::Coding<VmState>::name(state);
}

std::optional<VmState> vmStateFromRawValue(std::string_view text) {
  return JSONCoding::Coding<VmState>::fromName(text);
}

}  // namespace CloudHypervisor
