/*
 * Picks parts out of digest and URL texts by splitting at ':', and returns owned strings, so no
 * result depends on the caller's view staying alive.
 */
#include "VantrelOCI/Content/TextOperations.h"

#include <vector>

#include "VantrelExtras/TextPieces.h"

namespace VantrelOCI {

std::string trimmingDigestPrefix(std::string_view text) {
  const auto pieces = VantrelExtras::nonEmptyPieces(text, ':');
  // "a:b:c" has three pieces and comes back whole; ":abc" has one and keeps its colon.
  if (pieces.size() == 2) return std::string(pieces[1]);
  return std::string(text);
}

std::string absolutePath(const std::filesystem::path& url) {
  return url.string();
}

std::optional<std::string> domain(std::string_view absoluteURLText) {
  const auto pieces = VantrelExtras::nonEmptyPieces(absoluteURLText, ':');
  if (pieces.empty()) return std::nullopt;
  return std::string(pieces.front());
}

}  // namespace VantrelOCI
