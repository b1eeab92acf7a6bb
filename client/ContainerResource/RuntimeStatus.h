// The run state of a container.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

// The states are listed again in allRuntimeStatuses and in the coding's cases, so a new state has
// to be added in all three places.
enum class RuntimeStatus { unknown, stopped, running, stopping };

inline constexpr std::array allRuntimeStatuses{RuntimeStatus::unknown, RuntimeStatus::stopped,
                                               RuntimeStatus::running, RuntimeStatus::stopping};

// The text is the one used in JSON, for example "running" for RuntimeStatus::running.
std::string_view rawValue(RuntimeStatus status);
// The case whose text is exactly `text`.
std::optional<RuntimeStatus> runtimeStatusFromRawValue(std::string_view text);

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::RuntimeStatus>
    : JSONCoding::EnumCoding<ContainerResource::RuntimeStatus> {
  using T = ContainerResource::RuntimeStatus;
  static constexpr std::string_view typeName = "RuntimeStatus";
  // These texts are both the JSON form and what rawValue() returns, so renaming one stops records
  // written earlier from reading back.
  static constexpr std::array cases{std::pair{T::unknown, std::string_view("unknown")},
                                    std::pair{T::stopped, std::string_view("stopped")},
                                    std::pair{T::running, std::string_view("running")},
                                    std::pair{T::stopping, std::string_view("stopping")}};
};
