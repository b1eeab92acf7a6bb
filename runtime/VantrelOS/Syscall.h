// Repeats a system call for as long as a signal interrupts it.
#pragma once

#include <cerrno>
#include <concepts>
#include <type_traits>

namespace VantrelOS {

struct Syscall {
  // Calls body until it returns something other than -1 with errno EINTR,
  // and returns that result.
  template <std::invocable Body>
  requires std::integral<std::invoke_result_t<Body>>
  static std::invoke_result_t<Body> retrying(Body&& body) {
    using Result = std::invoke_result_t<Body>;
    for (;;) {
      const Result result = body();
      if (result != static_cast<Result>(-1) || errno != EINTR) return result;
    }
  }
};

}  // namespace VantrelOS
