/*
 * Scans text in place and hands back views into it, so the caller's characters must outlive the
 * results.
 */
#include "VantrelExtras/TextPieces.h"

namespace VantrelExtras {

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The bound includes size(), so a trailing separator ends with one more failed search: "a/"
  // gives only "a".
  while (start <= text.size()) {
    const std::size_t found = text.find(separator, start);
    const std::size_t end = found == std::string_view::npos ? text.size() : found;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (found == std::string_view::npos) break;
    start = found + 1;
  }
  return pieces;
}

std::string_view trimmed(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  // Without this return, npos would reach substr as a start and throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace VantrelExtras
