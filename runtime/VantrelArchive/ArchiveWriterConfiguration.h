// How an archive is written: format, compression filter, writer options and
// the C locales tried before the writer is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelArchive/Format.h"

namespace VantrelArchive {

// One libarchive writer option (archive_write_set_option with no module).
class Options {
 public:
  enum class Kind { compressionLevel, compression, xattrformat };
  enum class Compression { store, deflate };
  enum class XattrFormat { schily, libarchive, all };

  static Options compressionLevel(std::uint32_t level) {
    return Options(Kind::compressionLevel, level, {}, {});
  }
  static Options compression(Compression compression) {
    return Options(Kind::compression, 0, compression, {});
  }
  static Options xattrformat(XattrFormat format) { return Options(Kind::xattrformat, 0, {}, format); }

  Kind kind() const { return kind_; }
  // "compression-level", "compression" or "xattrheader".
  std::string optionName() const;
  // The level in decimal, "store"/"deflate", or "SCHILY"/"LIBARCHIVE"/"ALL".
  std::string value() const;

  friend bool operator==(const Options&, const Options&) = default;

 private:
  Options(Kind kind, std::uint32_t level, Compression compression, XattrFormat xattrFormat)
      : kind_(kind), level_(level), compression_(compression), xattrFormat_(xattrFormat) {}
  Kind kind_;
  std::uint32_t level_;
  Compression compression_;
  XattrFormat xattrFormat_;
};

// "schily", "libarchive" or "all"; any other text is none.
std::optional<Options::XattrFormat> xattrFormatFromRawValue(std::string_view text);
std::string_view rawValue(Options::XattrFormat format);
// The printed form and libarchive value: "SCHILY", "LIBARCHIVE" or "ALL".
std::string_view description(Options::XattrFormat format);

struct ArchiveWriterConfiguration {
  Format format;
  Filter filter;
  std::vector<Options> options;
  std::vector<std::string> locales;

  // "en_US.UTF-8", then "C.UTF-8".
  static const std::vector<std::string> defaultLocales;
};

// Sets the process's C locale (LC_ALL, every thread, never restored) to the
// first of `locales` that the system accepts; throws failedToSetLocale with
// the whole list when none is accepted (also when the list is empty).
void selectLocale(const std::vector<std::string>& locales);

}  // namespace VantrelArchive
