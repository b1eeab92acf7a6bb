// How an image registry is reached: the scheme, kept as typed ("http" and
// "https" are the ones the registry client accepts).
#pragma once

#include <string>

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct Registry {
  std::string scheme = "https";

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const Registry&, const Registry&) = default;
};

}  // namespace ContainerAPIClient::Flags
