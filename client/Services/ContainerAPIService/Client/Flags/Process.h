// The options of a container's main process, or of a further process
// started in a running container. Values are kept as typed; their meaning
// is judged by the option-value parsers (Parser).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

// Filled by the argument parser, by ArgumentParser::parse<Process>(words), or
// field by field with designated initializers.
struct Process {
  std::vector<std::string> env{};
  std::vector<std::string> envFile{};
  std::optional<std::uint32_t> gid{};
  bool interactive = false;
  bool tty = false;
  std::optional<std::string> user{};
  std::optional<std::uint32_t> uid{};
  std::optional<std::string> cwd{};
  std::vector<std::string> ulimits{};

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const Process&, const Process&) = default;
};

}  // namespace ContainerAPIClient::Flags
