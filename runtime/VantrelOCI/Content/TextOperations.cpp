#include "VantrelOCI/Content/TextOperations.h"

#include <vector>

namespace VantrelOCI {

namespace {

std::vector<std::string_view> nonEmptyPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t colon = text.find(':', start);
    const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return pieces;
}

}  // namespace

std::string trimmingDigestPrefix(std::string_view text) {
  const auto pieces = nonEmptyPieces(text);
  if (pieces.size() == 2) return std::string(pieces[1]);
  return std::string(text);
}

std::string absolutePath(const std::filesystem::path& url) {
  return url.string();
}

std::optional<std::string> domain(std::string_view absoluteURLText) {
  const auto pieces = nonEmptyPieces(absoluteURLText);
  if (pieces.empty()) return std::nullopt;
  return std::string(pieces.front());
}

}  // namespace VantrelOCI
