/*
 * Turns a stored image record into table cells, either one plain row or one row for each platform
 * variant. Both paths split the display reference through the same helper, so an image has the
 * same name and tag in either table, and a reference that cannot be parsed still gives a row.
 */
#include "ContainerCommands/Image/ImageRows.h"

#include <algorithm>

#include "ContainerCommands/Output/ByteCount.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelOCI/Reference.h"

namespace ContainerCommands {

using ContainerAPIClient::Utility;

namespace {

struct NameAndTag {
  std::string name;
  std::string tag;
};

NameAndTag nameAndTag(const std::string& displayReference) {
  constexpr const char* none = "<none>";
  try {
    const auto parsed = VantrelOCI::Reference::parse(displayReference);
    return {parsed->name(), parsed->tag().value_or(none)};
  } catch (const std::exception&) {
    // Shown as it is; a table row never fails.
    return {displayReference, none};
  }
}

}  // namespace

std::vector<std::string> PrintableImage::tableRow() const {
  // Not const, so that the two strings can be moved out below.
  NameAndTag shown = nameAndTag(image.displayReference());
  return {std::move(shown.name), std::move(shown.tag),
          Utility::trimDigest(image.configuration().descriptor.digest)};
}

std::vector<VerboseImageRow> VerboseImageRow::rows(const ContainerResource::ImageResource& image) {
  const NameAndTag shown = nameAndTag(image.displayReference());
  const std::string indexDigest = Utility::trimDigest(image.configuration().descriptor.digest);
  std::vector<VerboseImageRow> rows;
  for (const auto& variant : image.variants()) {
    const auto& platform = variant.platform();
    // Both fields have to be "unknown": a variant with only one of them unknown keeps its row.
    if (platform.os() == "unknown" && platform.architecture() == "unknown") continue;
    // A negative size is raised to 0 before the cast, since -1 as an unsigned 64-bit number would
    // show as about 18 exabytes. A missing variant or creation time becomes an empty cell, which
    // keeps the columns aligned.
    rows.push_back(
        {.name = shown.name,
         .tag = shown.tag,
         .indexDigest = indexDigest,
         .os = platform.os(),
         .arch = platform.architecture(),
         .variant = platform.variant.value_or(""),
         .fullSize = formatByteCount(static_cast<std::uint64_t>(std::max<std::int64_t>(variant.size(), 0))),
         .created = variant.config().created.value_or(""),
         .manifestDigest = Utility::trimDigest(variant.digest())});
  }
  return rows;
}

}  // namespace ContainerCommands
