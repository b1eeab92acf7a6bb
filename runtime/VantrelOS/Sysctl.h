// Integer kernel parameters by their dotted sysctl name ("kernel.pid_max").
#pragma once

#include <cstdint>
#include <string>

namespace VantrelOS {

struct Sysctl {
  // Reads /proc/sys/<name with dots as separators> as one integer. An unknown
  // name throws the POSIX error ENOENT; a value that is no integer, EINVAL;
  // a name that would leave /proc/sys, EINVAL.
  static std::int64_t byName(const std::string& name);
};

}  // namespace VantrelOS
