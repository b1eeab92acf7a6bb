// What the option-value parsers share: their error, the one splitting rule
// and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient::detail {

// The error of every refusal: invalidArgument with the message and no cause.
inline VantrelError invalidArgument(std::string message) {
  return VantrelError(VantrelError::Code::invalidArgument, std::move(message));
}

// Scans from the start, each separator ending the current piece. Omitting
// empty pieces, an empty piece is dropped and its separator does not count.
// After `maxSplits` counted splits the rest of the text, further separators
// included, is the last piece (dropped when empty and omitted).
std::vector<std::string_view> split(std::string_view text, char separator,
                                    std::optional<std::size_t> maxSplits = std::nullopt,
                                    bool omittingEmpty = true);

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// Decimal digits with an optional leading "+", within the type's range.
std::optional<std::uint64_t> unsignedNumber(std::string_view text, std::uint64_t max);

}  // namespace ContainerAPIClient::detail
