/*
 * Table tests for the text functions behind a progress line: byte counts, grouped numbers,
 * durations, speeds, and the joining of a size with its total. Conventions and times are passed in
 * as arguments, so the results do not depend on the machine, apart from the one test that reads
 * the current locale. The results can be chained: a formatted byte count is what the adjusting
 * function takes, and adjusted sizes are what the combining one joins.
 */
#include <gtest/gtest.h>

#include <string>

#include "TerminalProgress/ProgressFormatting.h"

using namespace TerminalProgress;
using namespace std::chrono_literals;

namespace {

const NumericConventions cConventions{".", "", ""};
// Each byte of the third field is a group size counted from the right, and the last one repeats. A
// single 3 gives 1,234,567, while 3 followed by 2 gives 1,23,45,678.
const NumericConventions commaGrouping{".", ",", "\3"};
const NumericConventions commaDecimal{",", ".", "\3"};
const NumericConventions indianGrouping{".", ",", "\3\2"};

TEST(ProgressFormatting, ByteCountTexts) {
  // Units step by 1024. KB is rounded to a whole number, so 1536 bytes, or 1.5 KB, print as 2; MB
  // shows up to one decimal and GB up to two, without trailing zeros. INT64_MIN is the edge case
  // for the sign: its magnitude, 2^63, does not fit in int64_t, so it cannot simply be negated.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {524'288, "512 KB"},
      {1'048'575, "1 MB"},  // 1023.999 KB rounds into the next unit
      {1'048'576, "1 MB"},
      {1'572'864, "1.5 MB"},
      {5'242'880, "5 MB"},
      {1'073'741'824, "1 GB"},
      {1'148'903'751, "1.07 GB"},
      {2'147'483'648, "2 GB"},
      {1'099'511'627'776, "1 TB"},
      {-2048, "-2 KB"},
      {INT64_MIN, "-8 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formattedByteCount(bytes, cConventions), text) << bytes;
  EXPECT_EQ(formattedByteCount(1'572'864, commaDecimal), "1,5 MB");
}

TEST(ProgressFormatting, NumberTexts) {
  struct Case {
    std::int64_t value;
    const NumericConventions* conventions;
    std::string text;
  };
  const Case cases[] = {
      {0, &cConventions, "0"},
      {1'234'567, &cConventions, "1234567"},
      {999, &commaGrouping, "999"},
      {1000, &commaGrouping, "1,000"},
      {1'234'567, &commaGrouping, "1,234,567"},
      {-1'234'567, &commaGrouping, "-1,234,567"},
      {1'234'567, &commaDecimal, "1.234.567"},
      {12'345'678, &indianGrouping, "1,23,45,678"},
  };
  for (const auto& c : cases) EXPECT_EQ(formattedNumber(c.value, *c.conventions), c.text) << c.value;
}

TEST(ProgressFormatting, CurrentConventionsOfTheCLocale) {
  // Tests run in the C locale unless the environment sets another.
  const auto conventions = NumericConventions::current();
  EXPECT_EQ(conventions.decimalSeparator, ".");
  EXPECT_EQ(formattedNumber(1'234'567), formattedNumber(1'234'567, conventions));
}

TEST(ProgressFormatting, TimeTexts) {
  // From the largest unit that is not zero downwards, the smaller ones are printed even at zero,
  // hence 1h 0m 0s. 90061 is 86400 + 3600 + 60 + 1.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m 0s"},
      {61, "1m 1s"},
      {3'599, "59m 59s"},
      {3'600, "1h 0m 0s"},
      {3'605, "1h 0m 5s"},
      {86'400, "1d 0h 0m 0s"},
      {90'061, "1d 1h 1m 1s"},
      {172'800, "2d 0h 0m 0s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formattedTime(seconds), text) << seconds;
}

TEST(ProgressFormatting, SpeedAndElapsedSeconds) {
  const MonotonicTime start{};
  struct Case {
    std::int64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::string speed;
    std::int64_t seconds;
  };
  // The speed divides by the exact time, but elapsed seconds are cut off: 1000 bytes in 1999 ms
  // are about 500 B/s, while the second count is 1. Zero or negative time gives 0 B/s and 0
  // seconds, with no division by zero.
  const Case cases[] = {
      {1'572'864, 1s, "1.5 MB/s", 1},
      {3'145'728, 2s, "1.5 MB/s", 2},
      {1000, 1999ms, "500 B/s", 1},
      {0, 5s, "0 B/s", 5},
      {100, 0s, "0 B/s", 0},
      {100, -3s, "0 B/s", 0},            // a start that lies ahead
      {INT64_MAX, 1ns, "7.98 EB/s", 0},  // a rate beyond 64 bits is capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formattedSizeSpeed(c.bytes, start, start + c.elapsed), c.speed) << c.bytes;
    EXPECT_EQ(secondsSinceStart(start, start + c.elapsed), c.seconds) << c.elapsed.count();
  }
}

TEST(ProgressFormatting, AdjustedSizes) {
  // Whole values from MB upwards gain a zero decimal, so the text keeps its length between 5.0 and
  // 5.1. B and KB stay as they are, with or without the /s.
  const std::pair<std::string, std::string> cases[] = {
      {"1.5 MB", "1.5 MB"},   {"512 KB", "512 KB"}, {"2 GB", "2.0 GB"}, {"5 MB", "5.0 MB"},
      {"5 MB/s", "5.0 MB/s"}, {"3 TB", "3.0 TB"},   {"0 B", "0 B"},     {"", ""},
      {"7 B/s", "7 B/s"},
  };
  for (const auto& [text, adjusted] : cases)
    EXPECT_EQ(adjustFormattedSize(text, cConventions), adjusted) << text;
  // The decimal mark comes from the conventions, both when one is added and when an existing one
  // has to be recognised.
  EXPECT_EQ(adjustFormattedSize("2 GB", commaDecimal), "2,0 GB");
  EXPECT_EQ(adjustFormattedSize("1,5 MB", commaDecimal), "1,5 MB");
}

TEST(ProgressFormatting, CombinedSizes) {
  // Equal units are written once, at the end; different units are both kept. Text without a space
  // has no unit to compare and stays whole.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"1.5 MB", "3.0 MB", "1.5/3.0 MB"},
      {"512 KB", "3.0 MB", "512 KB/3.0 MB"},
      {"5 B", "5 B", "5/5 B"},
      {"oddtext", "3.0 MB", "oddtext/3.0 MB"},
  };
  for (const auto& [size, total, combined] : cases) EXPECT_EQ(combineSize(size, total), combined);
}

}  // namespace
