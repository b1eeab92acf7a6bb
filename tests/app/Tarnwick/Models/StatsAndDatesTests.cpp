/*
 * Checks the thinning of a statistics history, the conversion of raw counters, the comparison of
 * system states, and the reading and writing of dates. The history tests number their samples and
 * read the numbers back, so a result shows which samples were taken. The date tests use fixed
 * moments, and the relative texts are given their own "now", so the outcome doesn't hang on the
 * clock.
 */
#include <gtest/gtest.h>

#include "ContainerResource/ContainerStats.h"
#include "Tarnwick/Models/ISODates.h"
#include "Tarnwick/Models/StatsRecords.h"

namespace {

using JSONCoding::Date;

// Each sample carries its own position as its process count, which indices() reads back after
// thinning. The count must not be negative, or the cast would ask for a huge vector.
std::vector<Tarnwick::StatsSample> samples(int count) {
  std::vector<Tarnwick::StatsSample> list(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) list[static_cast<std::size_t>(i)].processes = i;
  return list;
}

std::vector<std::int64_t> indices(const std::vector<Tarnwick::StatsSample>& list) {
  std::vector<std::int64_t> taken;
  for (const auto& sample : list) taken.push_back(sample.processes);
  return taken;
}

TEST(StatsHistory, DecimationTakesEvenlySpreadSamples) {
  struct Case {
    int count, target;
    std::vector<std::int64_t> taken;
  };
  // The first and the last sample are kept and the rest are spread evenly between them: 100 to 4
  // steps by 99 / 3 = 33, giving 0, 33, 66 and 99. With a target of at least the count, or below
  // 2, where there is no step to compute, the list comes back whole.
  const std::vector<Case> cases{{10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                {10, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                {10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                {10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                {5, 3, {0, 2, 4}},
                                {4, 3, {0, 2, 3}},  // 1.5 rounds away from zero
                                {100, 4, {0, 33, 66, 99}}};
  for (const auto& c : cases)
    EXPECT_EQ(indices(Tarnwick::decimated(samples(c.count), c.target)), c.taken)
        << c.count << " to " << c.target;
}

TEST(StatsRecords, CountersKeepTheirBitsAndAbsence) {
  // The largest unsigned value has all 64 bits set, which reads as -1 in the record's signed
  // field: the bits are kept and not clamped. The missing memory limit stays missing and doesn't
  // turn into 0.
  const ContainerResource::ContainerStats stats("c1", 100, std::nullopt, 7, 1, 2, 3, UINT64_MAX, 4);
  const Tarnwick::StatsRecord record(stats);
  EXPECT_EQ(record.id, "c1");
  EXPECT_EQ(record.memoryUsageBytes, 100);
  EXPECT_FALSE(record.memoryLimitBytes);
  EXPECT_EQ(record.cpuUsageUsec, 7);
  EXPECT_EQ(record.blockWriteBytes, -1);
  EXPECT_EQ(record.numProcesses, 4);
}

TEST(SystemStateRecords, RunningVersionsCompare) {
  using Tarnwick::SystemState;
  EXPECT_EQ(SystemState{SystemState::Running{"1.3.1"}}, SystemState{SystemState::Running{"1.3.1"}});
  // Running with an unknown version differs from running with a known one, yet two unknown
  // versions count as equal.
  EXPECT_NE(SystemState{SystemState::Running{"1.3.1"}}, SystemState{SystemState::Running{}});
  EXPECT_NE(SystemState{SystemState::Running{"1.3.1"}}, SystemState{SystemState::Stopped{}});
  EXPECT_EQ(SystemState{SystemState::Running{}}, SystemState{SystemState::Running{}});
}

TEST(RecordDates, BothISOFormsReadBack) {
  // A quarter of a second is exact in binary, so it comes out as .250 with no rounding. The plain
  // form drops the fraction.
  const auto date = Date::fromUnixSeconds(1738314300.25);
  EXPECT_EQ(Tarnwick::isoPlain().string(date), "2025-01-31T09:05:00Z");
  EXPECT_EQ(Tarnwick::isoFractional().string(date), "2025-01-31T09:05:00.250Z");
  struct Case {
    std::optional<std::string> text;
    std::optional<double> unix;
  };
  // Both forms are read, with or without a fraction, and an offset is applied: 10:05 at +01:00 is
  // 09:05 in UTC. The "T" and the zone are required, so a blank in place of the one or a missing
  // other gives nothing.
  const std::vector<Case> cases{{"2025-01-31T09:05:00Z", 1738314300.0},
                                {"2025-01-31T09:05:00.250Z", 1738314300.25},
                                {"2025-01-31T10:05:00+01:00", 1738314300.0},
                                {"2025-01-31 09:05:00Z", std::nullopt},
                                {"2025-01-31T09:05:00", std::nullopt},
                                {"yesterday", std::nullopt},
                                {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    const auto parsed = Tarnwick::parseISODate(c.text);
    // Stops on a mismatch, so that below both optionals are known to hold a value before they are
    // dereferenced.
    ASSERT_EQ(parsed.has_value(), c.unix.has_value()) << c.text.value_or("-");
    if (parsed) EXPECT_DOUBLE_EQ(parsed->unixSeconds(), *c.unix) << *c.text;
  }
  // Each formatter reads only its own form, so neither alone could accept both kinds that
  // parseISODate does.
  EXPECT_FALSE(Tarnwick::isoPlain().date("2025-01-31T09:05:00.250Z"));
  EXPECT_FALSE(Tarnwick::isoFractional().date("2025-01-31T09:05:00Z"));
}

TEST(RecordDates, RelativeText) {
  const auto now = Date::fromUnixSeconds(1'000'000);
  // A missing date gives a dash, and no "now" is needed for it.
  EXPECT_EQ(Tarnwick::relativeDate(std::nullopt), "—");
  EXPECT_EQ(Tarnwick::relativeDate(Date::fromUnixSeconds(1'000'000 - 5), now), "5 sec. ago");
  EXPECT_EQ(Tarnwick::relativeDate(Date::fromUnixSeconds(1'000'000 - 3 * 3600), now), "3 hr. ago");
  // A date after "now" turns the wording round: 120 seconds ahead is "in 2 min." and not a
  // negative age.
  EXPECT_EQ(Tarnwick::relativeDate(Date::fromUnixSeconds(1'000'000 + 120), now), "in 2 min.");
  EXPECT_EQ(Tarnwick::relativeDate(Date::fromUnixSeconds(1'000'000 - 86400), now), "1 day ago");
}

}  // namespace
