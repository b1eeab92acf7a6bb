// Checking and repairing UTF-8. Well-formed means as Unicode defines it: no
// overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut off.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VantrelExtras {

// The code point of the well-formed sequence at `index`, which moves past it;
// none (and `index` unchanged) when the bytes there are not one.
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& index);

bool isValidUTF8(std::string_view text);

// Well-formed sequences kept, every byte of an ill-formed one replaced by
// U+FFFD.
std::string replacingInvalidUTF8(std::string_view text);

}  // namespace VantrelExtras
