// A container's DNS settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ArgumentParser {
// A forward declaration is enough, as declare() takes the parser type by reference.
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct DNS {
  std::vector<std::string> nameservers{};
  // No value means the option was not given, which differs from an empty text.
  std::optional<std::string> domain{};
  std::vector<std::string> options{};
  std::vector<std::string> searchDomains{};

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const DNS&, const DNS&) = default;
};

}  // namespace ContainerAPIClient::Flags
