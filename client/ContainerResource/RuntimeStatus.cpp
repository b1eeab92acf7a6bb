/*
 * Converts a run state to its text and back through the one name table of its JSON coding.
 */
#include "ContainerResource/RuntimeStatus.h"

namespace ContainerResource {

std::string_view rawValue(RuntimeStatus status) {
  return JSONCoding::Coding<RuntimeStatus>::name(status);
}

std::optional<RuntimeStatus> runtimeStatusFromRawValue(std::string_view text) {
  return JSONCoding::Coding<RuntimeStatus>::fromName(text);
}

}  // namespace ContainerResource
