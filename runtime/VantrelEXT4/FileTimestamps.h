// The four times of a file entry and the ext4 encoding of a point in time:
// 32 bits of signed seconds plus an extra word holding two epoch bits (which
// carry the seconds up to the year 2446) and 30 bits of nanoseconds.
#pragma once

#include <cstdint>
#include <optional>

#include "JSONCoding/Date.h"

namespace VantrelEXT4 {

using Date = JSONCoding::Date;

// The earliest date of the date type (0001-01-01T00:00:00Z). Like every date
// before 1901-12-13 it encodes as the earliest time ext4 holds; 0 is the
// epoch itself, which reproducible images use for every file.
inline constexpr Date distantPast{-63114076800.0};

// The 64-bit encoding: low half the inode's seconds field, high half its
// matching extra field.
std::uint64_t fs(const Date& date);
Date dateFromFSTimestamp(std::uint64_t value);

struct FileTimestamps {
  Date access;
  Date modification;
  Date creation;
  // When the value was made; recorded as the entry's change time.
  Date now;

  // All four are the current time.
  FileTimestamps();
  // The current time, read once, stands in for each absent time and is `now`.
  FileTimestamps(std::optional<Date> access, std::optional<Date> modification, std::optional<Date> creation);

  std::uint32_t accessLo() const { return static_cast<std::uint32_t>(fs(access)); }
  std::uint32_t accessHi() const { return static_cast<std::uint32_t>(fs(access) >> 32); }
  std::uint32_t modificationLo() const { return static_cast<std::uint32_t>(fs(modification)); }
  std::uint32_t modificationHi() const { return static_cast<std::uint32_t>(fs(modification) >> 32); }
  std::uint32_t creationLo() const { return static_cast<std::uint32_t>(fs(creation)); }
  std::uint32_t creationHi() const { return static_cast<std::uint32_t>(fs(creation) >> 32); }
  std::uint32_t nowLo() const { return static_cast<std::uint32_t>(fs(now)); }
  std::uint32_t nowHi() const { return static_cast<std::uint32_t>(fs(now) >> 32); }
};

}  // namespace VantrelEXT4
