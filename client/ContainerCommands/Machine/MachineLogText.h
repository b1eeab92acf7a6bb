// How `machine logs` cuts log text: at every newline character (line feed,
// vertical tab, form feed, carriage return, next line, line separator and
// paragraph separator).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ContainerCommands {

// The text without newline characters at either end.
std::string trimmedNewlines(std::string_view text);
// The pieces between newline characters, empty ones left out.
std::vector<std::string> nonEmptyLines(std::string_view text);

}  // namespace ContainerCommands
