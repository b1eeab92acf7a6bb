/*
 * Decodes UTF-8 one sequence at a time; checking and repairing are loops over that decoder, which
 * moves the index only on success.
 */
#include "VantrelExtras/UTF8.h"

namespace VantrelExtras {

// The lead byte is read without a bounds check, so index must be below text.size().
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& index) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) {
    ++index;
    return lead;
  }
  // C0 and C1 could only begin overlong forms, and leads above F4 exceed U+10FFFF; they get length
  // 0, as do stray continuation bytes.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || length > text.size() - index) return std::nullopt;
  // Keeps the payload bits of the lead: for E2 82 AC the mask is 0x0F, giving 2, and the loop then
  // builds 0x20AC.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(index + k);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by length, this catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  index += length;
  return code;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!decodeUTF8(text, i)) return false;
  return true;
}

std::string replacingInvalidUTF8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (decodeUTF8(text, i)) {
      result.append(text.substr(start, i - start));
    } else {
      result += "\xEF\xBF\xBD";
      // Skips one byte only, so a well-formed sequence starting at the next byte is kept.
      ++i;
    }
  }
  return result;
}

}  // namespace VantrelExtras
