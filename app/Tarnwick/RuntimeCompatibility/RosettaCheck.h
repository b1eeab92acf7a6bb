// Whether the x86-64 translation layer that runs amd64 Linux programs in a
// container is installed. Linux has none: the answer is always false, as
// on a Mac without it.
#pragma once

struct RosettaCheck {
  RosettaCheck() = delete;
  static bool isInstalled();
};
