/*
 * Cuts option text into views and converts ASCII case and decimal digits without consulting the
 * locale. The pieces point into the caller's text, which must outlive them, while the case helpers
 * return new strings. A bad number comes back as an empty optional, not as an exception.
 */
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"

#include <charconv>
#include <cstdint>

namespace ContainerAPIClient::detail {

std::vector<std::string_view> split(std::string_view text, char separator,
                                    std::optional<std::size_t> maxSplits, bool omittingEmpty) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  if (!maxSplits || *maxSplits > 0) {
    for (std::size_t index = 0; index < text.size(); ++index) {
      if (text[index] != separator) continue;
      const std::string_view piece = text.substr(start, index - start);
      // Moving past the separator before the tests below keeps it out of the rest: "a=b=c" with
      // one split gives "a" and "b=c".
      start = index + 1;
      if (omittingEmpty && piece.empty()) continue;
      pieces.push_back(piece);
      if (maxSplits && pieces.size() == *maxSplits) break;
    }
  }
  const std::string_view rest = text.substr(start);
  if (!omittingEmpty || !rest.empty()) pieces.push_back(rest);
  return pieces;
}

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

std::optional<std::uint64_t> unsignedNumber(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Refuses a second sign, as in "++5", and text after the digits; from_chars then reports a value
  // beyond 64 bits as an error.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace ContainerAPIClient::detail
