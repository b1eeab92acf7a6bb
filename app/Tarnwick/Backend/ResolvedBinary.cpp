/*
 * Translates install sources to display texts and back, and builds the label of an install from
 * them. One table serves both directions, so a text written by rawValue is read back by
 * sourceFromRawValue as the same source.
 */
#include "Tarnwick/Backend/ResolvedBinary.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<ResolvedBinary::Source, const char*>, 5> sourceNames{{
    {ResolvedBinary::Source::userConfigured, "custom path"},
    {ResolvedBinary::Source::managed, "installed by Narvo"},
    {ResolvedBinary::Source::system, "system install"},
    {ResolvedBinary::Source::homebrew, "Homebrew"},
    {ResolvedBinary::Source::bundled, "bundled"},
}};

}  // namespace

std::string ResolvedBinary::rawValue(Source source) {
  for (const auto& [value, name] : sourceNames)
    if (value == source) return name;
  // Reached only by a source without a row in sourceNames; a new enumerator needs a row there.
  return {};
}

// The match is exact, including case: "Homebrew" is found, "homebrew" gives none.
std::optional<ResolvedBinary::Source> ResolvedBinary::sourceFromRawValue(const std::string& rawValue) {
  for (const auto& [value, name] : sourceNames)
    if (rawValue == name) return value;
  return std::nullopt;
}

std::string ResolvedBinary::label() const {
  if (!version) return rawValue(source);
  return rawValue(source) + " \u00b7 " + version->description();
}
