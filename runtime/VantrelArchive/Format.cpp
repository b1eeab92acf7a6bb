/*
 * Ties the Format and Filter enumerators to their names and libarchive codes through two constant
 * tables. Going from an enumerator to its name or code uses the enumerator's number as a row
 * index, while going from text to an enumerator compares names row by row.
 */
#include "VantrelArchive/Format.h"

#include <array>
#include <utility>

namespace VantrelArchive {

namespace {

struct FormatInfo {
  Format format;
  std::string_view name;
  int code;
};

// Rows must stand in the order of the enumerators in Format, because info does not compare the
// format field: Format::zip has the value 6 and so reads row 6. A new enumerator needs its row at
// the same position and a larger array size.
constexpr std::array<FormatInfo, 15> formats = {{
    {Format::ustar, "ustar", 0x30001},
    {Format::gnutar, "gnutar", 0x30004},
    {Format::pax, "pax", 0x30002},
    {Format::paxRestricted, "paxRestricted", 0x30003},
    {Format::cpio, "cpio", 0x10001},
    // The "newc" (SVR4, no CRC) cpio format; libarchive has no writer for 0x10006.
    {Format::cpioNewc, "cpioNewc", 0x10004},
    {Format::zip, "zip", 0x50000},
    {Format::shar, "shar", 0x20001},
    {Format::sharDump, "sharDump", 0x20002},
    {Format::iso9660, "iso9660", 0x40000},
    {Format::sevenZip, "sevenZip", 0xE0000},
    {Format::arBSD, "arBSD", 0x70002},
    {Format::arGNU, "arGNU", 0x70001},
    {Format::mtree, "mtree", 0x80000},
    {Format::xar, "xar", 0xA0000},
}};

struct FilterInfo {
  Filter filter;
  std::string_view name;
  int code;
};

// The same order rule holds for Filter. Codes are separate from positions: lzma sits at row 4 but
// has code 5.
constexpr std::array<FilterInfo, 14> filters = {{
    {Filter::none, "none", 0},
    {Filter::gzip, "gzip", 1},
    {Filter::bzip2, "bzip2", 2},
    {Filter::compress, "compress", 3},
    {Filter::lzma, "lzma", 5},
    {Filter::xz, "xz", 6},
    {Filter::uu, "uu", 7},
    {Filter::rpm, "rpm", 8},
    {Filter::lzip, "lzip", 9},
    {Filter::lrzip, "lrzip", 10},
    {Filter::lzop, "lzop", 11},
    {Filter::grzip, "grzip", 12},
    {Filter::lz4, "lz4", 13},
    {Filter::zstd, "zstd", 14},
}};

const FormatInfo& info(Format format) {
  // at() checks the index, so a number cast to Format beyond the last row throws
  // std::out_of_range.
  return formats.at(static_cast<std::size_t>(format));
}
const FilterInfo& info(Filter filter) {
  return filters.at(static_cast<std::size_t>(filter));
}

}  // namespace

std::optional<Format> formatFromRawValue(std::string_view text) {
  for (const auto& item : formats) {
    if (item.name == text) return item.format;
  }
  return std::nullopt;
}

std::optional<Filter> filterFromRawValue(std::string_view text) {
  for (const auto& item : filters) {
    if (item.name == text) return item.filter;
  }
  return std::nullopt;
}

std::string_view rawValue(Format format) {
  return info(format).name;
}
std::string_view rawValue(Filter filter) {
  return info(filter).name;
}
int libarchiveCode(Format format) {
  return info(format).code;
}
int libarchiveCode(Filter filter) {
  return info(filter).code;
}

}  // namespace VantrelArchive
