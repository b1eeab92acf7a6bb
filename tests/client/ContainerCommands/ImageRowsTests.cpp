// How `image list` shows one image: its plain row and its detailed rows per
// platform; and the quoted lists of the image commands' messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Image/ImageRows.h"
#include "ContainerCommands/Image/QuotedList.h"

namespace {

using ContainerCommands::PrintableImage;
using ContainerCommands::quotedList;
using ContainerCommands::VerboseImageRow;
using ContainerResource::ImageResource;

// The two digests differ from their first digit on, so a row that shows the wrong one fails. Rows
// carry twelve digits after "sha256:": 0123456789ab for the index, fedcba987654 for a platform's
// manifest.
const std::string indexDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string manifestDigest = "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Every variant gets manifestDigest. The default size of 2'500'000 is what the detailed row prints
// as "2.5 MB". Platform takes the architecture before the system, the reverse of this helper's
// order.
ImageResource::Variant variant(const std::string& os, const std::string& arch,
                               std::optional<std::string> platformVariant = std::nullopt,
                               std::optional<std::string> created = std::nullopt,
                               std::int64_t size = 2'500'000) {
  VantrelOCI::Image config;
  config.created = std::move(created);
  return ImageResource::Variant(
      VantrelOCI::Platform(arch, os, std::nullopt, std::nullopt, std::move(platformVariant)), manifestDigest,
      size, config);
}

// The stored reference has "registry.test/" in front and the display reference does not, so a test
// can tell which of the two a row was made from.
ImageResource image(const std::string& displayReference, std::vector<ImageResource::Variant> variants = {}) {
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = "application/vnd.oci.image.index.v1+json";
  descriptor.digest = indexDigest;
  return ImageResource(
      ImageResource::ImageConfiguration(JSONCoding::Date{}, "registry.test/" + displayReference, descriptor),
      std::move(variants), displayReference);
}

// In the second case the colon before 5000 belongs to the registry's port; only the one after the
// last slash starts the tag, v2.
TEST(ImageRows, PlainRowShowsTheDisplayReferencesNameAndTag) {
  struct Case {
    std::string displayReference;
    std::vector<std::string> row;
  } cases[] = {
      {"app:1", {"app", "1", "0123456789ab"}},
      {"example.test:5000/team/app:v2", {"example.test:5000/team/app", "v2", "0123456789ab"}},
      // By digest only: no tag.
      {"app@" + manifestDigest, {"app", "<none>", "0123456789ab"}},
      // Not a reference at all: shown as it is.
      {"Not A Reference", {"Not A Reference", "<none>", "0123456789ab"}},
  };
  for (const auto& c : cases) {
    const PrintableImage printable{image(c.displayReference)};
    EXPECT_EQ(printable.tableRow(), c.row) << c.displayReference;
    // The quiet value is the full stored reference, even when the text cannot be parsed as one.
    EXPECT_EQ(printable.quietValue(), "registry.test/" + c.displayReference);
  }
}

TEST(ImageRows, VerboseRowsLeaveOutPlatformsThatAreUnknownThroughAndThrough) {
  const auto rows =
      VerboseImageRow::rows(image("app:1", {variant("linux", "amd64", std::nullopt, "2024-05-01T10:20:30.5Z"),
                                            variant("unknown", "unknown"), variant("linux", "aarch64", "v8"),
                                            variant("unknown", "arm64", std::nullopt, std::nullopt, 0)}));
  // Four variants go in and three rows come out, in their order. The check stops the test here
  // because the rows are indexed below.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].tableRow(),
            (std::vector<std::string>{"app", "1", "0123456789ab", "linux", "amd64", "", "2.5 MB",
                                      "2024-05-01T10:20:30.5Z", "fedcba987654"}));
  // The architecture as it reads once normalised; the variant as stored.
  EXPECT_EQ(rows[1].arch, "arm64");
  EXPECT_EQ(rows[1].variant, "v8");
  // A missing creation date becomes an empty cell.
  EXPECT_EQ(rows[1].created, "");
  // Only one of the two is unknown: kept.
  EXPECT_EQ(rows[2].os, "unknown");
  // A size of 0 is spelled out in words.
  EXPECT_EQ(rows[2].fullSize, "Zero KB");

  // With its only platform left out, an image gives no rows at all, not a placeholder.
  EXPECT_TRUE(VerboseImageRow::rows(image("app:1", {variant("unknown", "unknown")})).empty());
}

TEST(QuotedList, QuotesEachElementAndEscapesWhatWouldBreakIt) {
  EXPECT_EQ(quotedList({}), "[]");
  EXPECT_EQ(quotedList({"a:1", "b"}), R"(["a:1", "b"])");
  EXPECT_EQ(quotedList({"say \"hi\"", "back\\slash", "two\nlines", std::string("bell\a", 5)}),
            R"(["say \"hi\"", "back\\slash", "two\nlines", "bell\u{7}"])");
}

}  // namespace
