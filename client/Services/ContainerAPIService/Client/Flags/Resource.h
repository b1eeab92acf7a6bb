// The resources given to a container: CPU count and memory size, kept as
// typed (the memory as its size text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct Resource {
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> memory{};

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const Resource&, const Resource&) = default;
};

}  // namespace ContainerAPIClient::Flags
