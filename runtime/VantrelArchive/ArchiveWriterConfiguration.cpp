/*
 * Turns typed writer options into the name and value strings libarchive takes, and sets the C
 * locale from a list of candidates. An Options object has a field for each kind of payload, and
 * kind_ decides which one value() reads. An xattr format has two spellings: rawValue and
 * xattrFormatFromRawValue share the lower-case one, while value() goes through description for the
 * upper-case one.
 */
#include "VantrelArchive/ArchiveWriterConfiguration.h"

#include <clocale>

#include "VantrelArchive/ArchiveError.h"

namespace VantrelArchive {

const std::vector<std::string> ArchiveWriterConfiguration::defaultLocales = {"en_US.UTF-8", "C.UTF-8"};

std::string Options::optionName() const {
  switch (kind_) {
    case Kind::compressionLevel:
      return "compression-level";
    case Kind::compression:
      return "compression";
    case Kind::xattrformat:
      return "xattrheader";
  }
  return {};
}

std::string Options::value() const {
  switch (kind_) {
    case Kind::compressionLevel:
      return std::to_string(level_);
    case Kind::compression:
      return compression_ == Compression::store ? "store" : "deflate";
    case Kind::xattrformat:
      return std::string(description(xattrFormat_));
  }
  return {};
}

// The match is exact, so text from description, such as "SCHILY", gives none here.
std::optional<Options::XattrFormat> xattrFormatFromRawValue(std::string_view text) {
  if (text == "schily") return Options::XattrFormat::schily;
  if (text == "libarchive") return Options::XattrFormat::libarchive;
  if (text == "all") return Options::XattrFormat::all;
  return std::nullopt;
}

std::string_view rawValue(Options::XattrFormat format) {
  switch (format) {
    case Options::XattrFormat::schily:
      return "schily";
    case Options::XattrFormat::libarchive:
      return "libarchive";
    case Options::XattrFormat::all:
      return "all";
  }
  return {};
}

std::string_view description(Options::XattrFormat format) {
  switch (format) {
    case Options::XattrFormat::schily:
      return "SCHILY";
    case Options::XattrFormat::libarchive:
      return "LIBARCHIVE";
    case Options::XattrFormat::all:
      return "ALL";
  }
  return {};
}

void selectLocale(const std::vector<std::string>& locales) {
  for (const auto& locale : locales) {
    // A refused name returns null and leaves the locale as it was, so the next candidate can be
    // tried.
    if (std::setlocale(LC_ALL, locale.c_str()) != nullptr) return;
  }
  throw ArchiveError::failedToSetLocale(locales);
}

}  // namespace VantrelArchive
