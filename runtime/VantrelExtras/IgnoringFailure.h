// A clean-up step on a path that is already failing: its own failure must
// not replace the error being reported, nor stop the steps after it.
#pragma once

#include <utility>

namespace VantrelExtras {

template <class Step>
void ignoringFailure(Step&& step) noexcept {
  try {
    std::forward<Step>(step)();
  } catch (...) {
  }
}

}  // namespace VantrelExtras
