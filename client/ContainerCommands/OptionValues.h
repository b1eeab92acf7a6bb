// Conversions of option words that several commands share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ContainerCommands::OptionValues {

// The path made absolute against the current directory and normalised
// lexically, as it is parsed.
std::filesystem::path absolutePath(std::string_view text);

// The text cut at every ",", empty pieces dropped: "a,,b" gives "a", "b".
std::vector<std::string> commaSeparated(std::string_view text);

}  // namespace ContainerCommands::OptionValues
