/*
 * Converts raw option text: paths go to VantrelOS, and lists are cut here.
 */
#include "ContainerCommands/OptionValues.h"

#include "VantrelOS/FileDescriptorOps.h"

namespace ContainerCommands::OptionValues {

std::filesystem::path absolutePath(std::string_view text) {
  return VantrelOS::FilePathOps::absolutePath(std::filesystem::path(text));
}

std::vector<std::string> commaSeparated(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, the length is npos and the piece is all the remaining text, so the last
    // piece is kept before the loop ends.
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

}  // namespace ContainerCommands::OptionValues
