// The errors of the archive layer: ArchiveError classifies a failure and
// prints a fixed text; LibArchiveError adds the text libarchive gave for it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "VantrelArchive/Format.h"

namespace VantrelArchive {

// A value type that keeps its kind, its payload and a ready-made text. Instances start from the
// static factories, since the constructor that takes a kind is private.
class ArchiveError : public std::exception {
 public:
  // Adding a kind also takes a factory and a case in description().
  enum class Kind {
    unableToSetFormat,
    unableToAddFilter,
    unableToWriteEntryHeader,
    unableToWriteData,
    unableToCloseArchive,
    unableToOpenArchive,
    unableToSetOption,
    failedToSetLocale,
    failedToGetProperty,
    failedToExtractArchive,
    failedToCreateArchive,
    unableToCreateArchive,
    noUnderlyingArchive,
    noArchiveInCallback,
    noDelegateConfigured,
    delegateFreedBeforeCallback,
    failedToDetectFilter,
    failedToDetectFormat,
    invalidBaseAddressArchiveWrite,
  };

  static ArchiveError unableToSetFormat(std::int32_t code, Format format);
  static ArchiveError unableToAddFilter(std::int32_t code, Filter filter);
  static ArchiveError unableToWriteEntryHeader(std::int32_t code);
  static ArchiveError unableToWriteData(std::int64_t code);
  static ArchiveError unableToCloseArchive(std::int32_t code);
  static ArchiveError unableToOpenArchive(std::int32_t code);
  static ArchiveError unableToSetOption(std::int32_t code);
  static ArchiveError failedToSetLocale(std::vector<std::string> locales);
  static ArchiveError failedToGetProperty(std::string path, std::string key);
  static ArchiveError failedToExtractArchive(std::string message);
  static ArchiveError failedToCreateArchive(std::string message);
  static ArchiveError unableToCreateArchive();
  static ArchiveError noUnderlyingArchive();
  static ArchiveError noArchiveInCallback();
  static ArchiveError noDelegateConfigured();
  static ArchiveError delegateFreedBeforeCallback();
  static ArchiveError failedToDetectFilter();
  static ArchiveError failedToDetectFormat();
  static ArchiveError invalidBaseAddressArchiveWrite();

  Kind kind() const { return kind_; }
  // The payloads; each is meaningful only for the kinds that carry it.
  std::int64_t code() const { return code_; }
  // Set by unableToSetFormat and empty for the other kinds.
  std::optional<Format> format() const { return format_; }
  // Set by unableToAddFilter and empty for the other kinds.
  std::optional<Filter> filter() const { return filter_; }
  const std::vector<std::string>& locales() const { return locales_; }
  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }
  const std::string& message() const { return message_; }

  std::string description() const;
  // The pointer refers to text_, so it is valid only while this error object lives and is not
  // assigned to.
  const char* what() const noexcept override { return text_.c_str(); }

  // Payloads count only as far as they appear in the text: two unableToOpenArchive errors with
  // codes -30 and -20 differ because that text prints the code.
  friend bool operator==(const ArchiveError& a, const ArchiveError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  // Leaves text_ empty until finish() runs.
  explicit ArchiveError(Kind kind) : kind_(kind) {}
  ArchiveError& finish();

  Kind kind_;
  // 64 bits wide to hold the code of unableToWriteData; it stays 0 for kinds without a code.
  std::int64_t code_ = 0;
  std::optional<Format> format_;
  std::optional<Filter> filter_;
  std::vector<std::string> locales_;
  std::string path_;
  std::string key_;
  std::string message_;
  // Stored rather than built on demand because what() is noexcept and must return a pointer that
  // outlives the call.
  std::string text_;
};

// A failure that libarchive explained: `source` classifies it and
// `description` is libarchive's own text (archive_error_string).
class LibArchiveError : public std::exception {
 public:
  LibArchiveError(ArchiveError source, std::string description)
      : source(std::move(source)), description(std::move(description)) {}

  ArchiveError source;
  std::string description;

  // Returns libarchive's wording, not the classification; for that, ask source.
  const char* what() const noexcept override { return description.c_str(); }
};

}  // namespace VantrelArchive
