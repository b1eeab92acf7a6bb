/*
 * Checks the small parts around archive writing: entry properties, format and filter names,
 * options, error texts, locale choice and temporary directories. Entry tests set a value through
 * the wrapper and read it back, and several go around the wrapper to libarchive's own functions to
 * see what is really stored or to plant values the setters wouldn't produce. Tables compare names
 * and codes with libarchive's constants. The locale is shared by the whole process, so the test
 * that changes it selects the defaults again at its end.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "VantrelArchive/ArchiveError.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelArchive/TemporaryDirectory.h"
#include "VantrelArchive/WriteEntry.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelArchive;
using Date = JSONCoding::Date;

TEST(WriteEntry, NewEntryHasNothingSet) {
  WriteEntry entry;
  EXPECT_EQ(entry.path(), std::nullopt);
  EXPECT_EQ(entry.size(), std::nullopt);
  EXPECT_EQ(entry.creationDate(), std::nullopt);
  EXPECT_EQ(entry.modificationDate(), std::nullopt);
  EXPECT_EQ(entry.contentAccessDate(), std::nullopt);
  EXPECT_EQ(entry.symlinkTarget(), std::nullopt);
  EXPECT_EQ(entry.hardlink(), std::nullopt);
  // Permissions have no absent state: an unset mode reads as 0, unlike the optional values above.
  EXPECT_EQ(entry.permissions(), 0);
  EXPECT_EQ(entry.fileType(), FileResourceType::unknown);
  EXPECT_TRUE(entry.xattrs().empty());
}

TEST(WriteEntry, TextPropertiesRoundTripAndClear) {
  // Conversions to and from UTF-8 follow the C locale, as in a writer.
  selectLocale(ArchiveWriterConfiguration::defaultLocales);
  WriteEntry entry;
  entry.setPath("dir/ünï.txt");
  entry.setSymlinkTarget("../target");
  entry.setHardlink("other");
  EXPECT_EQ(entry.path(), "dir/ünï.txt");
  EXPECT_EQ(entry.pathUtf8(), "dir/ünï.txt");
  EXPECT_EQ(entry.symlinkTarget(), "../target");
  entry.setSymlinkTarget(std::nullopt);
  // Set again before it is checked, so the test doesn't depend on whether the hard link outlived
  // the two symlink calls.
  entry.setHardlink("other");
  EXPECT_EQ(entry.hardlink(), "other");
  EXPECT_EQ(entry.hardlinkUtf8(), "other");
  entry.setPath(std::nullopt);
  EXPECT_EQ(entry.path(), std::nullopt);
  // The plain and the UTF-8 accessors are two views of one value: clearing through one must show
  // through the other.
  entry.setHardlinkUtf8(std::nullopt);
  EXPECT_EQ(entry.hardlink(), std::nullopt);
}

TEST(WriteEntry, InvalidUTF8IsReplacedOrRefused) {
  WriteEntry entry;
  // Set through libarchive's byte interface, as an archive from elsewhere would.
  archive_entry_copy_pathname(entry.underlying(), "bad\xff\xfe-name");
  archive_entry_copy_hardlink(entry.underlying(), "link\xc3");
  // 0xff and 0xfe can't occur in UTF-8, and each becomes its own U+FFFD, which is the bytes EF BF
  // BD. The lone lead byte 0xc3 in the hard link becomes one as well.
  EXPECT_EQ(entry.path(), "bad\xEF\xBF\xBD\xEF\xBF\xBD-name");
  EXPECT_EQ(entry.hardlink(), "link\xEF\xBF\xBD");
  // The UTF-8 accessor doesn't repair the text but reports it as absent, so a caller can tell
  // damaged text from text that was valid.
  EXPECT_EQ(entry.hardlinkUtf8(), std::nullopt);
}

TEST(WriteEntry, FileTypesMapToModeBits) {
  const std::vector<std::pair<FileResourceType, unsigned>> cases = {
      {FileResourceType::namedPipe, S_IFIFO}, {FileResourceType::characterSpecial, S_IFCHR},
      {FileResourceType::directory, S_IFDIR}, {FileResourceType::blockSpecial, S_IFBLK},
      {FileResourceType::regular, S_IFREG},   {FileResourceType::symbolicLink, S_IFLNK},
      {FileResourceType::socket, S_IFSOCK},   {FileResourceType::unknown, 0},
  };
  for (const auto& [type, bits] : cases) {
    WriteEntry entry;
    entry.setFileType(type);
    // Reads the raw mode bits from libarchive, since a wrong but symmetrical mapping would still
    // pass the round trip below.
    EXPECT_EQ(static_cast<unsigned>(archive_entry_filetype(entry.underlying())), bits);
    EXPECT_EQ(entry.fileType(), type);
  }
}

TEST(WriteEntry, NumbersAndTheirAbsentValues) {
  WriteEntry entry;
  // The leading 4 is the set-user-ID bit, so this also shows that more than the nine ordinary
  // permission bits survive.
  entry.setPermissions(04755);
  EXPECT_EQ(entry.permissions(), 04755);
  entry.setSize(std::nullopt);
  EXPECT_EQ(entry.size(), std::nullopt);
  // Zero is a real size, that of an empty file, and must stay distinct from an unset one.
  entry.setSize(0);
  EXPECT_EQ(entry.size(), 0);
  // Clearing the owner stores 0, which reads back as user 0 and not as absent. This differs from
  // the size above.
  entry.setOwner(std::nullopt);
  EXPECT_EQ(entry.owner(), 0u);
  // The largest value that fits in 32 unsigned bits must come back unchanged.
  entry.setGroup(4294967295u);
  EXPECT_EQ(entry.group(), 4294967295u);
  // 4294967296 is one more than 32 bits can hold and -1 lies below the range. Both must read as
  // absent; a plain cast would turn them into 0 and 4294967295, which are valid ids.
  archive_entry_set_uid(entry.underlying(), 4294967296LL);
  archive_entry_set_gid(entry.underlying(), -1);
  EXPECT_EQ(entry.owner(), std::nullopt);
  EXPECT_EQ(entry.group(), std::nullopt);
}

TEST(WriteEntry, DatesKeepFractionsAndCanBeUnset) {
  WriteEntry entry;
  // A quarter of a second has an exact binary form, so comparing for equality is sound: it splits
  // into 1700000000 seconds and 250000000 nanoseconds.
  const Date quarter = Date::fromUnixSeconds(1700000000.25);
  entry.setModificationDate(quarter);
  EXPECT_EQ(archive_entry_mtime(entry.underlying()), 1700000000);
  EXPECT_EQ(archive_entry_mtime_nsec(entry.underlying()), 250000000);
  EXPECT_EQ(entry.modificationDate(), quarter);

  // Seconds are rounded down, not towards zero, so the nanoseconds stay positive: -1.5 is stored
  // as -2 seconds plus 500000000 nanoseconds.
  const Date beforeEpoch = Date::fromUnixSeconds(-1.5);
  entry.setCreationDate(beforeEpoch);
  EXPECT_EQ(archive_entry_ctime(entry.underlying()), -2);
  EXPECT_EQ(archive_entry_ctime_nsec(entry.underlying()), 500000000);
  EXPECT_EQ(entry.creationDate(), beforeEpoch);

  entry.setContentAccessDate(Date::fromUnixSeconds(7));
  EXPECT_EQ(entry.contentAccessDate(), Date::fromUnixSeconds(7));
  entry.setContentAccessDate(std::nullopt);
  entry.setModificationDate(std::nullopt);
  entry.setCreationDate(std::nullopt);
  EXPECT_EQ(entry.contentAccessDate(), std::nullopt);
  EXPECT_EQ(entry.modificationDate(), std::nullopt);
  EXPECT_EQ(entry.creationDate(), std::nullopt);

  // Neither value can become a whole number of seconds. They have to be rejected before the
  // conversion, because casting such a double to an integer is undefined behaviour.
  EXPECT_THROW(entry.setModificationDate(Date{1e300}), std::out_of_range);
  EXPECT_THROW(entry.setModificationDate(Date{std::numeric_limits<double>::quiet_NaN()}), std::out_of_range);
}

TEST(WriteEntry, ExtendedAttributes) {
  WriteEntry entry;
  // An attribute with an empty value is still an attribute and must not vanish on the way.
  entry.setXattrs({{"user.a", {1, 2, 3}}, {"user.empty", {}}});
  EXPECT_EQ(entry.xattrs(), (WriteEntry::Xattrs{{"user.a", {1, 2, 3}}, {"user.empty", {}}}));
  // Setting replaces the whole collection, so an empty one removes what was there.
  entry.setXattrs({});
  EXPECT_TRUE(entry.xattrs().empty());
}

TEST(WriteEntry, StrmodeAndMoves) {
  WriteEntry entry;
  entry.setFileType(FileResourceType::directory);
  entry.setPermissions(0755);
  // Compares the type letter and the nine permission letters. The text may carry a further mark
  // behind them, hence the cut.
  EXPECT_EQ(entry.strmode()->substr(0, 10), "drwxr-xr-x");
  // Passes the entry through move construction and then move assignment. The mode and type set at
  // the start must arrive at the far end.
  WriteEntry moved = std::move(entry);
  EXPECT_EQ(moved.permissions(), 0755);
  WriteEntry other;
  other = std::move(moved);
  EXPECT_EQ(other.fileType(), FileResourceType::directory);
}

TEST(FormatAndFilter, TextNamesAndCodes) {
  // Text names are matched exactly, including upper and lower case, and an unknown or empty name
  // gives no value instead of an error.
  EXPECT_EQ(formatFromRawValue("paxRestricted"), Format::paxRestricted);
  EXPECT_EQ(formatFromRawValue("PAX"), std::nullopt);
  EXPECT_EQ(formatFromRawValue("Pax"), std::nullopt);
  EXPECT_EQ(filterFromRawValue("zstd"), Filter::zstd);
  EXPECT_EQ(filterFromRawValue("ZSTD"), std::nullopt);
  EXPECT_EQ(filterFromRawValue(""), std::nullopt);

  // Every code must be the one libarchive itself uses.
  const std::vector<std::pair<Format, int>> formats = {
      {Format::ustar, ARCHIVE_FORMAT_TAR_USTAR},
      {Format::gnutar, ARCHIVE_FORMAT_TAR_GNUTAR},
      {Format::pax, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE},
      {Format::paxRestricted, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
      {Format::cpio, ARCHIVE_FORMAT_CPIO_POSIX},
      {Format::cpioNewc, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC},
      {Format::zip, ARCHIVE_FORMAT_ZIP},
      {Format::shar, ARCHIVE_FORMAT_SHAR_BASE},
      {Format::sharDump, ARCHIVE_FORMAT_SHAR_DUMP},
      {Format::iso9660, ARCHIVE_FORMAT_ISO9660},
      {Format::sevenZip, ARCHIVE_FORMAT_7ZIP},
      {Format::arBSD, ARCHIVE_FORMAT_AR_BSD},
      {Format::arGNU, ARCHIVE_FORMAT_AR_GNU},
      {Format::mtree, ARCHIVE_FORMAT_MTREE},
      {Format::xar, ARCHIVE_FORMAT_XAR},
  };
  for (const auto& [format, code] : formats) {
    EXPECT_EQ(libarchiveCode(format), code) << rawValue(format);
    // Turning the name back into the format catches two formats that share a name, and a name the
    // parser doesn't know.
    EXPECT_EQ(formatFromRawValue(rawValue(format)), format);
  }
  const std::vector<std::pair<Filter, int>> filters = {
      {Filter::none, ARCHIVE_FILTER_NONE},   {Filter::gzip, ARCHIVE_FILTER_GZIP},
      {Filter::bzip2, ARCHIVE_FILTER_BZIP2}, {Filter::compress, ARCHIVE_FILTER_COMPRESS},
      {Filter::lzma, ARCHIVE_FILTER_LZMA},   {Filter::xz, ARCHIVE_FILTER_XZ},
      {Filter::uu, ARCHIVE_FILTER_UU},       {Filter::rpm, ARCHIVE_FILTER_RPM},
      {Filter::lzip, ARCHIVE_FILTER_LZIP},   {Filter::lrzip, ARCHIVE_FILTER_LRZIP},
      {Filter::lzop, ARCHIVE_FILTER_LZOP},   {Filter::grzip, ARCHIVE_FILTER_GRZIP},
      {Filter::lz4, ARCHIVE_FILTER_LZ4},     {Filter::zstd, ARCHIVE_FILTER_ZSTD},
  };
  for (const auto& [filter, code] : filters) {
    EXPECT_EQ(libarchiveCode(filter), code) << rawValue(filter);
    EXPECT_EQ(filterFromRawValue(rawValue(filter)), filter);
  }
}

TEST(Options, NamesAndValuesGivenToLibarchive) {
  // The option for extended attributes goes to libarchive as "xattrheader" with its value in
  // capitals.
  const std::vector<std::tuple<Options, std::string, std::string>> cases = {
      {Options::compressionLevel(9), "compression-level", "9"},
      {Options::compression(Options::Compression::store), "compression", "store"},
      {Options::compression(Options::Compression::deflate), "compression", "deflate"},
      {Options::xattrformat(Options::XattrFormat::schily), "xattrheader", "SCHILY"},
      {Options::xattrformat(Options::XattrFormat::libarchive), "xattrheader", "LIBARCHIVE"},
      {Options::xattrformat(Options::XattrFormat::all), "xattrheader", "ALL"},
  };
  for (const auto& [option, name, value] : cases) {
    EXPECT_EQ(option.optionName(), name);
    EXPECT_EQ(option.value(), value);
  }
  // The text form used on this side is lower case, so the capitals sent to libarchive are not
  // accepted as input.
  EXPECT_EQ(xattrFormatFromRawValue("libarchive"), Options::XattrFormat::libarchive);
  EXPECT_EQ(xattrFormatFromRawValue("LIBARCHIVE"), std::nullopt);
  EXPECT_EQ(rawValue(Options::XattrFormat::all), "all");
  // The order matters, because selectLocale takes the first entry that works.
  EXPECT_EQ(ArchiveWriterConfiguration::defaultLocales, (std::vector<std::string>{"en_US.UTF-8", "C.UTF-8"}));
}

TEST(ArchiveError, PrintedForms) {
  // The code -9000000000 doesn't fit in 32 bits, so it shows that the result of a data write is
  // kept at full width. An option failure takes a code but leaves it out of its text, and an empty
  // locale list still prints its brackets.
  const std::vector<std::pair<ArchiveError, std::string>> cases = {
      {ArchiveError::unableToSetFormat(-30, Format::pax), "unable to set the archive format pax, code -30"},
      {ArchiveError::unableToAddFilter(-25, Filter::zstd), "unable to set the archive filter zstd, code -25"},
      {ArchiveError::unableToWriteEntryHeader(-20),
       "unable to write the entry header to the archive, code -20"},
      {ArchiveError::unableToWriteData(-9000000000LL),
       "unable to write data to the archive, code -9000000000"},
      {ArchiveError::unableToCloseArchive(-30), "unable to close the archive, code -30"},
      {ArchiveError::unableToOpenArchive(-30), "unable to open the archive, code -30"},
      {ArchiveError::unableToSetOption(-20), "unable to set an option on the archive."},
      {ArchiveError::failedToSetLocale(ArchiveWriterConfiguration::defaultLocales),
       "failed to set locale to [\"en_US.UTF-8\", \"C.UTF-8\"]"},
      {ArchiveError::failedToSetLocale({}), "failed to set locale to []"},
      {ArchiveError::failedToGetProperty("/a", "isDirectory"),
       "failed to read property isDirectory from file at path /a"},
      {ArchiveError::failedToExtractArchive("m"), "failed to extract archive: m"},
      {ArchiveError::failedToCreateArchive("m"), "failed to create archive: m"},
      {ArchiveError::unableToCreateArchive(), "unable to create an archive."},
      {ArchiveError::noUnderlyingArchive(), "no underlying archive was provided."},
      {ArchiveError::noArchiveInCallback(), "no archive was provided in the callback."},
      {ArchiveError::noDelegateConfigured(), "no delegate was configured."},
      {ArchiveError::delegateFreedBeforeCallback(),
       "the delegate was freed before the callback was invoked."},
      {ArchiveError::failedToDetectFilter(), "failed to detect filter from archive."},
      {ArchiveError::failedToDetectFormat(), "failed to detect format from archive."},
      {ArchiveError::invalidBaseAddressArchiveWrite(),
       "got an invalid base address for pointer when writing data to archive"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // The text from what() must equal the description, so handlers that know just std::exception
    // lose nothing.
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // The wrapper shows its own message while the original error stays reachable through source,
  // where it is compared by value.
  LibArchiveError wrapped(ArchiveError::unableToOpenArchive(-30), "Failed to open 'x'");
  EXPECT_STREQ(wrapped.what(), "Failed to open 'x'");
  EXPECT_EQ(wrapped.source, ArchiveError::unableToOpenArchive(-30));
}

TEST(Locale, FirstUsableLocaleWinsAndNoneFails) {
  EXPECT_NO_THROW(selectLocale({"xx_NOT.A-LOCALE", "C.UTF-8"}));
  try {
    selectLocale({"xx_NOT.A-LOCALE"});
    FAIL() << "an unknown locale was accepted";
  } catch (const ArchiveError& error) {
    EXPECT_EQ(error.kind(), ArchiveError::Kind::failedToSetLocale);
    // The error carries the names that were tried, so a caller can report them.
    EXPECT_EQ(error.locales(), std::vector<std::string>{"xx_NOT.A-LOCALE"});
  }
  // An empty list offers nothing to select and fails like a list of unknown names.
  EXPECT_THROW(selectLocale({}), ArchiveError);
  // The locale belongs to the process. Without this line, later tests that convert names would
  // depend on the order in which tests run.
  selectLocale(ArchiveWriterConfiguration::defaultLocales);
}

TEST(TemporaryDirectory, PrivateUniqueDirectoryUnderAUUIDParent) {
  auto first = createTemporaryDirectory("zstd-decompress");
  auto second = createTemporaryDirectory("zstd-decompress");
  // Stops the test before the empty optionals would be dereferenced.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& directory : {*first, *second}) {
    EXPECT_TRUE(directory.is_absolute());
    const std::string name = directory.filename().string();
    EXPECT_EQ(name.rfind("zstd-decompress.", 0), 0u) << name;
    // The name is the given prefix, a dot and six more characters, which make it unique.
    EXPECT_EQ(name.size(), std::string("zstd-decompress.").size() + 6);
    // A UUID in text form has 36 characters: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(directory.parent_path().filename().string().size(), 36u);
    // The mask leaves the nine ordinary bits, which must equal 0700 exactly: full access for the
    // owner and none for others.
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
    // Removes both levels. The second directory is examined after the first parent is gone, so the
    // check also relies on the two calls having separate parents.
    fs::remove_all(directory.parent_path());
  }
}

}  // namespace
