/*
 * Builds archive errors through one factory per kind and renders their text. Each factory creates
 * the error with its kind, fills in the payload that kind carries and ends with finish, which
 * stores the result of description in text_. From then on what() and the equality operator use the
 * stored text, so a payload set after finish would not show up in either. Two macros generate the
 * factories that carry just a code or nothing at all.
 */
#include "VantrelArchive/ArchiveError.h"

namespace VantrelArchive {

// Must be the last step of a factory, because the text is built from the fields as they stand at
// this moment.
ArchiveError& ArchiveError::finish() {
  text_ = description();
  return *this;
}

ArchiveError ArchiveError::unableToSetFormat(std::int32_t code, Format format) {
  ArchiveError error(Kind::unableToSetFormat);
  error.code_ = code;
  error.format_ = format;
  return error.finish();
}

ArchiveError ArchiveError::unableToAddFilter(std::int32_t code, Filter filter) {
  ArchiveError error(Kind::unableToAddFilter);
  error.code_ = code;
  error.filter_ = filter;
  return error.finish();
}

// The type parameter keeps each factory's signature equal to its declaration: unableToWriteData
// takes a 64-bit code, the others here a 32-bit one. The value is widened into code_ either way.
#define NARVO_ARCHIVE_ERROR_WITH_CODE(name, type) \
  ArchiveError ArchiveError::name(type code) {    \
    ArchiveError error(Kind::name);               \
    error.code_ = code;                           \
    return error.finish();                        \
  }

NARVO_ARCHIVE_ERROR_WITH_CODE(unableToWriteEntryHeader, std::int32_t)
NARVO_ARCHIVE_ERROR_WITH_CODE(unableToWriteData, std::int64_t)
NARVO_ARCHIVE_ERROR_WITH_CODE(unableToCloseArchive, std::int32_t)
NARVO_ARCHIVE_ERROR_WITH_CODE(unableToOpenArchive, std::int32_t)
NARVO_ARCHIVE_ERROR_WITH_CODE(unableToSetOption, std::int32_t)
#undef NARVO_ARCHIVE_ERROR_WITH_CODE

ArchiveError ArchiveError::failedToSetLocale(std::vector<std::string> locales) {
  ArchiveError error(Kind::failedToSetLocale);
  error.locales_ = std::move(locales);
  return error.finish();
}

ArchiveError ArchiveError::failedToGetProperty(std::string path, std::string key) {
  ArchiveError error(Kind::failedToGetProperty);
  error.path_ = std::move(path);
  error.key_ = std::move(key);
  return error.finish();
}

ArchiveError ArchiveError::failedToExtractArchive(std::string message) {
  ArchiveError error(Kind::failedToExtractArchive);
  error.message_ = std::move(message);
  return error.finish();
}

ArchiveError ArchiveError::failedToCreateArchive(std::string message) {
  ArchiveError error(Kind::failedToCreateArchive);
  error.message_ = std::move(message);
  return error.finish();
}

// These kinds have no payload, so two errors of the same kind always compare equal.
#define NARVO_ARCHIVE_ERROR_PLAIN(name) \
  ArchiveError ArchiveError::name() {   \
    ArchiveError error(Kind::name);     \
    return error.finish();              \
  }

NARVO_ARCHIVE_ERROR_PLAIN(unableToCreateArchive)
NARVO_ARCHIVE_ERROR_PLAIN(noUnderlyingArchive)
NARVO_ARCHIVE_ERROR_PLAIN(noArchiveInCallback)
NARVO_ARCHIVE_ERROR_PLAIN(noDelegateConfigured)
NARVO_ARCHIVE_ERROR_PLAIN(delegateFreedBeforeCallback)
NARVO_ARCHIVE_ERROR_PLAIN(failedToDetectFilter)
NARVO_ARCHIVE_ERROR_PLAIN(failedToDetectFormat)
NARVO_ARCHIVE_ERROR_PLAIN(invalidBaseAddressArchiveWrite)
#undef NARVO_ARCHIVE_ERROR_PLAIN

std::string ArchiveError::description() const {
  const std::string code = std::to_string(code_);
  switch (kind_) {
    case Kind::unableToSetFormat:
      // Dereferencing format_ needs no check: the one factory that makes this kind sets it before
      // finish runs. The same holds for filter_ in the next case.
      return "unable to set the archive format " + std::string(rawValue(*format_)) + ", code " + code;
    case Kind::unableToAddFilter:
      return "unable to set the archive filter " + std::string(rawValue(*filter_)) + ", code " + code;
    case Kind::unableToWriteEntryHeader:
      return "unable to write the entry header to the archive, code " + code;
    case Kind::unableToWriteData:
      return "unable to write data to the archive, code " + code;
    case Kind::unableToCloseArchive:
      return "unable to close the archive, code " + code;
    case Kind::unableToOpenArchive:
      return "unable to open the archive, code " + code;
    case Kind::unableToSetOption:
      // The code is left out of this text, so it can be read through code() alone and two such
      // errors with different codes compare equal.
      return "unable to set an option on the archive.";
    case Kind::failedToSetLocale: {
      // Gives a quoted, comma-separated list: the locales C and en_US.UTF-8 print as ["C",
      // "en_US.UTF-8"], and an empty vector prints as [].
      std::string list = "[";
      for (std::size_t i = 0; i < locales_.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + locales_[i] + "\"";
      }
      return "failed to set locale to " + list + "]";
    }
    case Kind::failedToGetProperty:
      return "failed to read property " + key_ + " from file at path " + path_;
    case Kind::failedToExtractArchive:
      return "failed to extract archive: " + message_;
    case Kind::failedToCreateArchive:
      return "failed to create archive: " + message_;
    case Kind::unableToCreateArchive:
      return "unable to create an archive.";
    case Kind::noUnderlyingArchive:
      return "no underlying archive was provided.";
    case Kind::noArchiveInCallback:
      return "no archive was provided in the callback.";
    case Kind::noDelegateConfigured:
      return "no delegate was configured.";
    case Kind::delegateFreedBeforeCallback:
      return "the delegate was freed before the callback was invoked.";
    case Kind::failedToDetectFilter:
      return "failed to detect filter from archive.";
    case Kind::failedToDetectFormat:
      return "failed to detect format from archive.";
    case Kind::invalidBaseAddressArchiveWrite:
      return "got an invalid base address for pointer when writing data to archive";
  }
  // Each enumerator returns above. A new Kind needs its own case, or its text will be empty.
  return {};
}

}  // namespace VantrelArchive
