// The `--format` values of the list, inspect and status commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentParser/ArgumentValue.h"

namespace ContainerCommands {

enum class ListFormat { json, table, yaml, toml };

// "json", "table", "yaml", "toml".
std::string_view rawValue(ListFormat format);
// Exactly one of the raw texts, else none.
std::optional<ListFormat> listFormatFromRawValue(std::string_view text);

}  // namespace ContainerCommands

template <>
struct ArgumentParser::ArgumentValue<ContainerCommands::ListFormat> {
  static std::optional<ContainerCommands::ListFormat> parse(std::string_view text) {
    return ContainerCommands::listFormatFromRawValue(text);
  }
  static std::string text(ContainerCommands::ListFormat format) {
    return std::string(ContainerCommands::rawValue(format));
  }
  static std::vector<std::string> allValues() { return {"json", "table", "yaml", "toml"}; }
};
