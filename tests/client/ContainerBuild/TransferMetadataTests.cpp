/*
 * Checks how typed values are read from the string metadata of build and image transfers. Each
 * test places one text under a key and compares the optional result, where nullopt stands for an
 * absent entry as well as for one that cannot be used. Numbers, the method name and the list of
 * follow paths are covered, along with the exact spelling of their keys.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ContainerBuild/TransferMetadata.h"

namespace {

using namespace ContainerBuild;

proto::BuildTransfer withEntry(const std::string& key, const std::string& value) {
  proto::BuildTransfer transfer;
  (*transfer.mutable_metadata())[key] = value;
  return transfer;
}

TEST(TransferMetadata, NumbersAreWholeDecimalsOfTheirType) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> offset;
    std::optional<std::int64_t> length;
  };
  // Offsets are unsigned and lengths signed, each 64 bits wide, so one text can be valid for only
  // one of them: -1 is a length but no offset, and 2^64 - 1 is an offset but overflows a length. A
  // sign is allowed, and "-0" passes even as an offset.
  const Case cases[] = {
      {"+42", 42, 42},
      {"0", 0, 0},
      {"-0", 0, 0},
      {"-1", std::nullopt, -1},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ull, 9223372036854775807ll},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {" 5", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offset(withEntry("offset", c.text)), c.offset) << c.text;
    EXPECT_EQ(len(withEntry("length", c.text)), c.length) << c.text;
    // The image transfer overloads must follow the same rules as those for build transfers.
    proto::ImageTransfer image;
    (*image.mutable_metadata())["offset"] = c.text;
    (*image.mutable_metadata())["length"] = c.text;
    EXPECT_EQ(offset(image), c.offset) << c.text;
    EXPECT_EQ(len(image), c.length) << c.text;
  }
  // The key is "length"; the function's own name is not accepted as one.
  EXPECT_EQ(len(withEntry("len", "5")), std::nullopt);
  EXPECT_EQ(offset(proto::BuildTransfer()), std::nullopt);
}

TEST(TransferMetadata, MethodAndFollowPaths) {
  EXPECT_EQ(method(withEntry("method", "Read")), "Read");
  EXPECT_EQ(method(withEntry("method", "")), std::nullopt);
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> paths;
  };
  // Each comma separates two names and empty ones are kept, so the three commas in "a,,b," give
  // four names. An empty text gives nullopt, not a list with one empty name.
  const Case cases[] = {
      {"a,b", std::vector<std::string>{"a", "b"}},
      {",", std::vector<std::string>{"", ""}},
      {"a,,b,", std::vector<std::string>{"a", "", "b", ""}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(followPaths(withEntry("followpaths", c.text)), c.paths) << c.text;
  // Keys are case-sensitive.
  EXPECT_EQ(followPaths(withEntry("followPaths", "a")), std::nullopt);
}

}  // namespace
