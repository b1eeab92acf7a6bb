// The column count of the terminal behind a descriptor.
#pragma once

#include <cstdint>
#include <optional>

namespace TerminalProgress {

// The terminal's width in columns; absent when the descriptor is no terminal
// or its size cannot be read.
std::optional<std::uint16_t> terminalWidth(int descriptor);

}  // namespace TerminalProgress
