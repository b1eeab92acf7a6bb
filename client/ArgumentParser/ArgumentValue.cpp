/*
 * Turns a whole word into a 64-bit integer or none, checking its characters first so that the
 * conversion can fail only on range.
 */
#include "ArgumentParser/ArgumentValue.h"

#include <charconv>

namespace ArgumentParser::detail {

namespace {

bool allDigits(std::string_view text) {
  // Rejects a lone "+" or "-" too, once the sign is removed.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class Integer>
std::optional<Integer> fromDigits(std::string_view digits) {
  Integer value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parseSignedInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view digits = text;
  // Only the digit check skips the minus; the conversion keeps it, so -9223372036854775808 fits
  // though its magnitude would not.
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!allDigits(digits)) return std::nullopt;
  return fromDigits<std::int64_t>(text);
}

std::optional<std::uint64_t> parseUnsignedInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // No minus is skipped here, so "-1" gives none.
  if (!allDigits(text)) return std::nullopt;
  return fromDigits<std::uint64_t>(text);
}

}  // namespace ArgumentParser::detail
