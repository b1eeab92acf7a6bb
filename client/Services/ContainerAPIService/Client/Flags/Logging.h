// The debug switch every command of the command tree carries.
#pragma once

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct Logging {
  bool debug = false;

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const Logging&, const Logging&) = default;
};

}  // namespace ContainerAPIClient::Flags
