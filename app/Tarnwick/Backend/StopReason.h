// Why a container stopped by itself, as read from its logs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

struct StopReason {
  // The kernel killed the container's process for want of memory.
  struct OutOfMemory {
    std::optional<std::string> process;
    friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
  };
  // The program could not run under the x86-64 translation layer.
  struct RosettaIncompatible {
    std::optional<std::string> vectorType;
    friend bool operator==(const RosettaIncompatible&, const RosettaIncompatible&) = default;
  };

  std::variant<OutOfMemory, RosettaIncompatible> value;

  friend bool operator==(const StopReason&, const StopReason&) = default;
};

template <>
struct std::hash<StopReason> {
  std::size_t operator()(const StopReason& reason) const noexcept {
    const auto& payload = std::visit(
        [](const auto& c) -> const std::optional<std::string>& {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, StopReason::OutOfMemory>)
            return c.process;
          else
            return c.vectorType;
        },
        reason.value);
    return reason.value.index() * 31 + std::hash<std::string>()(payload.value_or("")) + (payload ? 1 : 0);
  }
};
