// A description of one mount: four plain values, nothing is mounted or checked.
#pragma once

#include <string>
#include <vector>

namespace VantrelOS {

struct Mount {
  std::string type;
  std::string source;
  std::string target;
  std::vector<std::string> options;

  friend bool operator==(const Mount&, const Mount&) = default;
};

}  // namespace VantrelOS
