// The progress display style of commands that show progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ArgumentParser/ArgumentValue.h"

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct Progress {
  // `auto` is spelled `auto_`, as the name is a keyword here.
  enum class ProgressType { auto_, none, ansi, plain, color };

  ProgressType progress = ProgressType::auto_;

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const Progress&, const Progress&) = default;
};

// "auto", "none", "ansi", "plain", "color".
std::string_view rawValue(Progress::ProgressType type);
// Exactly one of the raw texts (letter case included), else none.
std::optional<Progress::ProgressType> progressTypeFromRawValue(std::string_view text);

}  // namespace ContainerAPIClient::Flags

// On the command line a progress type is its raw text; help names the texts
// in the option's own help, not as a list of values.
template <>
struct ArgumentParser::ArgumentValue<ContainerAPIClient::Flags::Progress::ProgressType> {
  static std::optional<ContainerAPIClient::Flags::Progress::ProgressType> parse(std::string_view text) {
    return ContainerAPIClient::Flags::progressTypeFromRawValue(text);
  }
  static std::string text(ContainerAPIClient::Flags::Progress::ProgressType type) {
    return std::string(ContainerAPIClient::Flags::rawValue(type));
  }
};
