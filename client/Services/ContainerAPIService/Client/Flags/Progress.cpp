/*
 * Maps the progress styles to their command-line texts and back, and declares the option that
 * takes one. Both directions scan one table, so they cannot disagree.
 */
#include "Services/ContainerAPIService/Client/Flags/Progress.h"

#include <array>
#include <utility>

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

namespace {

using Type = Progress::ProgressType;

// A new style needs a row here, a larger array size and a mention in the help text of declare().
constexpr std::array<std::pair<Type, std::string_view>, 5> rawTexts{{
    {Type::auto_, "auto"},
    {Type::none, "none"},
    {Type::ansi, "ansi"},
    {Type::plain, "plain"},
    {Type::color, "color"},
}};

}  // namespace

std::string_view rawValue(Progress::ProgressType type) {
  for (const auto& [value, text] : rawTexts)
    if (value == type) return text;
  // Reached only by a value without a row, such as one cast from an integer.
  return {};
}

std::optional<Progress::ProgressType> progressTypeFromRawValue(std::string_view text) {
  for (const auto& [value, raw] : rawTexts)
    if (raw == text) return value;
  return std::nullopt;
}

void Progress::declare(ArgumentParser::Declarations& d) {
  d.option(progress, "progress",
           {.valueName = "type", .help = "Progress type (format: auto|none|ansi|plain|color)"});
}

}  // namespace ContainerAPIClient::Flags
