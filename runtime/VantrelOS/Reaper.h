// Collects every child of the process that has already ended.
#pragma once

#include <cstdint>
#include <map>

namespace VantrelOS {

class Reaper {
 public:
  // pid to exit status (as Command::toExitStatus) of every ended child; never
  // blocks. Children collected here can no longer be waited for elsewhere.
  static std::map<std::int32_t, std::int32_t> reap();
};

}  // namespace VantrelOS
