// The texts of the system reports: disk usage with its reclaimable shares
// and byte counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ContainerCommands/Output/ByteCount.h"
#include "ContainerCommands/System/SystemCommands.h"

using ContainerCommands::Application;
using ContainerCommands::formatByteCount;

namespace {

TEST(SystemDF, ReclaimableSharesRoundHalfAwayFromZeroAndStopAt100) {
  // The share is rounded to a whole percent: 1 of 8 is 12.5 and becomes 13. It is capped at 100,
  // as 300 of 200 shows, and is 0 when the total is 0, even with 500 bytes reclaimable. Zero bytes
  // read "0 B" here, while formatByteCount(0) gives "Zero KB".
  struct Case {
    std::uint64_t reclaimable, total;
    std::string expected;
  } cases[] = {
      {0, 0, "0 B (0%)"},         {50, 200, formatByteCount(50) + " (25%)"},
      {1, 3, "1 byte (33%)"},     {2, 3, "2 bytes (67%)"},
      {1, 8, "1 byte (13%)"},     {300, 200, "300 bytes (100%)"},
      {500, 0, "500 bytes (0%)"}, {0, 100, "0 B (0%)"},
  };
  for (const auto& [reclaimable, total, expected] : cases)
    EXPECT_EQ(Application::SystemDF::formatReclaimable(reclaimable, total), expected)
        << reclaimable << "/" << total;
}

TEST(SystemDF, TableColumns) {
  // Containers are left unset and still get a row of zeros.
  ContainerAPIClient::DiskUsageStats stats;
  stats.images = {.total = 12, .active = 3, .sizeInBytes = 1500000, .reclaimable = 500000};
  stats.volumes = {.total = 1, .active = 0, .sizeInBytes = 2500000000, .reclaimable = 2500000000};
  EXPECT_EQ(Application::SystemDF::diskUsageTable(stats),
            "TYPE           TOTAL  ACTIVE  SIZE    RECLAIMABLE\n"
            "Images         12     3       1.5 MB  500 KB (33%)\n"
            "Containers     0      0       0 B     0 B (0%)\n"
            "Local Volumes  1      0       2.5 GB  2.5 GB (100%)");
}

TEST(ByteCount, DecimalUnitsLikeFileSizes) {
  // KB has no decimals, MB up to one and GB up to two, with trailing zeros dropped. Rounding can
  // move a value up a unit: 999500 rounds to 1000 KB and so reads "1 MB". The largest input shows
  // as 9.22 EB, the signed 64-bit maximum, not 18.4 EB.
  struct Case {
    std::uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999499, "999 KB"},
      {999500, "1 MB"},
      {1050000, "1.1 MB"},
      {12345678, "12.3 MB"},
      {1234567890, "1.23 GB"},
      {2000000000000, "2 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "9.22 EB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(formatByteCount(bytes), expected) << bytes;
}

}  // namespace
