// The pulse of the ring around a status dot, as a layer animation: the
// properties it changes and how, handed to the ring's layer once. The layer
// repeats it by itself, so the pulse costs no redrawing of the view tree.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace PulseAnimation {

enum class Timing { linear, easeIn, easeOut, easeInEaseOut };

// One property of the layer going from one value to another.
struct BasicAnimation {
  std::string keyPath;  // "transform.scale", "opacity"
  double fromValue = 0;
  double toValue = 0;
  std::chrono::duration<double> duration{0};
  Timing timing = Timing::linear;
};

// Animations that run together, the whole repeated `repeatCount` times
// (infinity: for as long as the layer shows it).
struct Group {
  std::vector<BasicAnimation> animations;
  std::chrono::duration<double> duration{0};
  Timing timing = Timing::linear;
  double repeatCount = 1;
};

// The ring grows from its resting size to twice that while it fades out,
// every 1.4 seconds, easing out, for ever.
Group make();

}  // namespace PulseAnimation
