/*
 * Maps list formats to their option words and back through one table, so both directions agree.
 */
#include "ContainerCommands/Output/ListFormat.h"

#include <array>
#include <utility>

namespace ContainerCommands {

namespace {

// A new format needs a row here, a larger array size and an entry in allValues().
constexpr std::array<std::pair<ListFormat, std::string_view>, 4> rawTexts{{
    {ListFormat::json, "json"},
    {ListFormat::table, "table"},
    {ListFormat::yaml, "yaml"},
    {ListFormat::toml, "toml"},
}};

}  // namespace

std::string_view rawValue(ListFormat format) {
  for (const auto& [value, text] : rawTexts)
    if (value == format) return text;
  // Reached only for a value that has no row.
  return {};
}

std::optional<ListFormat> listFormatFromRawValue(std::string_view text) {
  for (const auto& [value, raw] : rawTexts)
    if (raw == text) return value;
  return std::nullopt;
}

}  // namespace ContainerCommands
