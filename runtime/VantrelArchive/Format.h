// The archive formats and compression filters libarchive offers, named by
// their case names ("paxRestricted", "zstd") and carrying libarchive's codes.
#pragma once

#include <optional>
#include <string_view>

namespace VantrelArchive {

enum class Format {
  ustar,
  gnutar,
  pax,
  paxRestricted,
  cpio,
  cpioNewc,
  zip,
  shar,
  sharDump,
  iso9660,
  sevenZip,
  arBSD,
  arGNU,
  mtree,
  xar,
};

enum class Filter {
  none,
  gzip,
  bzip2,
  compress,
  lzma,
  xz,
  uu,
  rpm,
  lzip,
  lrzip,
  lzop,
  grzip,
  lz4,
  zstd,
};

// Case-sensitive: "paxRestricted" is a format, "PAX" is none.
std::optional<Format> formatFromRawValue(std::string_view text);
std::optional<Filter> filterFromRawValue(std::string_view text);

std::string_view rawValue(Format format);
std::string_view rawValue(Filter filter);

// The libarchive format code (ARCHIVE_FORMAT_*) and filter code (ARCHIVE_FILTER_*).
int libarchiveCode(Format format);
int libarchiveCode(Filter filter);

}  // namespace VantrelArchive
