/*
 * Builds the pulse as plain data; nothing is animated here.
 */
#include "Tarnwick/Views/Components/PulseAnimation.h"

#include <limits>

namespace PulseAnimation {

Group make() {
  // Shared by both animations and the group, so growth and fade end together.
  constexpr std::chrono::duration<double> period{1.4};
  return Group{
      .animations = {{"transform.scale", 1, 2, period, Timing::easeOut},
                     {"opacity", 1, 0, period, Timing::easeOut}},
      .duration = period,
      .timing = Timing::easeOut,
      .repeatCount = std::numeric_limits<double>::infinity(),
  };
}

}  // namespace PulseAnimation
