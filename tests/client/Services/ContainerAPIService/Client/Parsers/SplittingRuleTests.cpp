/*
 * Checks how the splitter treats empty pieces and a limit on splits, by rendering each result as
 * bracketed text and comparing it with a table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"

namespace {

using ContainerAPIClient::detail::split;

// Brackets make empty pieces visible: "[]" is one empty piece, while an empty string means no
// pieces at all.
std::string pieces(std::string_view text, char separator, std::optional<std::size_t> maxSplits,
                   bool omitting) {
  std::string result;
  for (std::string_view piece : split(text, separator, maxSplits, omitting))
    result += "[" + std::string(piece) + "]";
  return result;
}

TEST(SplittingRule, EmptyPiecesAndSplitLimits) {
  struct Case {
    std::string text;
    std::optional<std::size_t> maxSplits;
    bool omitting;
    std::string expected;
  };
  // Dropped empty pieces do not use up the limit: "==a=b" with limit 1 still splits into a and b.
  // Once the limit is reached the rest is kept whole, separators included, so "a==b" gives "=b".
  const std::vector<Case> cases = {
      {"a=b=c", std::nullopt, true, "[a][b][c]"},
      {"=a==b=", std::nullopt, true, "[a][b]"},
      {"=a==b=", std::nullopt, false, "[][a][][b][]"},
      {"", std::nullopt, true, ""},
      {"", std::nullopt, false, "[]"},
      {"===", std::nullopt, true, ""},
      {"a=b=c", 1, true, "[a][b=c]"},
      {"a==b", 1, true, "[a][=b]"},
      {"==a=b", 1, true, "[a][b]"},
      {"a==1", 2, true, "[a][1]"},
      {"a=b=c=d", 2, true, "[a][b][c=d]"},
      {"a=", 1, true, "[a]"},
      {"a=", 1, false, "[a][]"},
      {"a=b", 0, true, "[a=b]"},
      {"mtu=1=2", 2, false, "[mtu][1][2]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pieces(c.text, '=', c.maxSplits, c.omitting), c.expected)
        << c.text << " " << (c.maxSplits ? std::to_string(*c.maxSplits) : "-") << " " << c.omitting;
}

}  // namespace
