/*
 * Wraps one libarchive entry so that its C fields can be used as C++ values. Property calls go
 * straight to the entry through entry_, and no copy of a property is kept here. The helpers at the
 * top do the shared conversions: null pointers to empty optionals and back, wide ids to 32 bits,
 * split times to a single date and back, and type bits to FileResourceType. Ownership of the entry
 * passes on a move, and a moved-from object holds null.
 */
#include "VantrelArchive/WriteEntry.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelExtras/UTF8.h"

namespace VantrelArchive {

namespace {

// Copies the string, since libarchive keeps ownership of the pointer it returns.
std::optional<std::string> text(const char* value) {
  if (value == nullptr) return std::nullopt;
  return VantrelExtras::replacingInvalidUTF8(value);
}

// The pointer refers to the optional's own storage, so it is good only while that optional lives
// and stays unchanged. An empty optional becomes null, while an empty string stays a non-null
// pointer.
const char* cString(const std::optional<std::string>& value) {
  return value ? value->c_str() : nullptr;
}

// The range is tested before the cast, which would otherwise wrap: 4294967296 would become 0, the
// id of root.
std::optional<std::uint32_t> idInRange(la_int64_t id) {
  if (id < 0 || id > static_cast<la_int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// The flag decides, not the value, because zero seconds is a real time in 1970. Given 10 seconds
// and 500000000 nanoseconds, the date is 10.5.
std::optional<JSONCoding::Date> date(bool isSet, time_t seconds, long nanoseconds) {
  if (!isSet) return std::nullopt;
  return JSONCoding::Date::fromUnixSeconds(static_cast<double>(seconds) +
                                           static_cast<double>(nanoseconds) * 1e-9);
}

// Splits a date into whole seconds since 1970 and nanoseconds (0 to 10^9).
std::pair<time_t, long> secondsAndNanoseconds(const JSONCoding::Date& value) {
  const double t = value.unixSeconds();
  const double seconds = std::floor(t);
  // The upper test uses >= because the largest 64-bit integer rounds up to 2^63 as a double, which
  // no longer fits. The test has to come before the casts below, which are undefined for values
  // out of range.
  if (!std::isfinite(t) || seconds < static_cast<double>(std::numeric_limits<std::int64_t>::min()) ||
      seconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    throw std::out_of_range("date cannot be stored in an archive entry");
  // Since floor rounds down, the fraction counts forward for dates before 1970 too: -1.25 gives -2
  // seconds and 750000000 nanoseconds.
  double nanoseconds = (t - seconds) * 1e9;
  if (nanoseconds < 0) nanoseconds = 0;
  if (nanoseconds > 1e9) nanoseconds = 1e9;
  return {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
}

struct FileTypeBits {
  FileResourceType type;
  unsigned int bits;
};

constexpr FileTypeBits fileTypeBits[] = {
    {FileResourceType::namedPipe, S_IFIFO}, {FileResourceType::characterSpecial, S_IFCHR},
    {FileResourceType::directory, S_IFDIR}, {FileResourceType::blockSpecial, S_IFBLK},
    {FileResourceType::regular, S_IFREG},   {FileResourceType::symbolicLink, S_IFLNK},
    {FileResourceType::socket, S_IFSOCK},
};

}  // namespace

WriteEntry::WriteEntry() : entry_(archive_entry_new()) {
  if (entry_ == nullptr) throw std::bad_alloc();
}

WriteEntry::WriteEntry(const ArchiveWriter& writer) : entry_(archive_entry_new2(writer.underlying())) {
  if (entry_ == nullptr) throw std::bad_alloc();
}

WriteEntry::~WriteEntry() {
  if (entry_ != nullptr) archive_entry_free(entry_);
}

WriteEntry::WriteEntry(WriteEntry&& other) noexcept : entry_(other.entry_) {
  // Clearing the source keeps its destructor from freeing the entry a second time.
  other.entry_ = nullptr;
}

WriteEntry& WriteEntry::operator=(WriteEntry&& other) noexcept {
  // Without this check, assigning an object to itself would free its entry and then set the
  // pointer to null.
  if (this != &other) {
    if (entry_ != nullptr) archive_entry_free(entry_);
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

std::optional<std::string> WriteEntry::path() const {
  return text(archive_entry_pathname(entry_));
}
void WriteEntry::setPath(const std::optional<std::string>& path) {
  archive_entry_set_pathname(entry_, cString(path));
}

std::optional<std::string> WriteEntry::pathUtf8() const {
  return text(archive_entry_pathname_utf8(entry_));
}
void WriteEntry::setPathUtf8(const std::optional<std::string>& path) {
  archive_entry_set_pathname_utf8(entry_, cString(path));
}

std::optional<std::string> WriteEntry::symlinkTarget() const {
  return text(archive_entry_symlink(entry_));
}
void WriteEntry::setSymlinkTarget(const std::optional<std::string>& target) {
  archive_entry_set_symlink(entry_, cString(target));
}

std::optional<std::string> WriteEntry::hardlink() const {
  return text(archive_entry_hardlink(entry_));
}
void WriteEntry::setHardlink(const std::optional<std::string>& target) {
  archive_entry_set_hardlink(entry_, cString(target));
}

std::optional<std::string> WriteEntry::hardlinkUtf8() const {
  const char* value = archive_entry_hardlink_utf8(entry_);
  // Unlike text, this rejects invalid bytes instead of replacing them, so a target that comes back
  // is exactly what is stored.
  if (value == nullptr || !VantrelExtras::isValidUTF8(value)) return std::nullopt;
  return std::string(value);
}
void WriteEntry::setHardlinkUtf8(const std::optional<std::string>& target) {
  archive_entry_set_hardlink_utf8(entry_, cString(target));
}

FileResourceType WriteEntry::fileType() const {
  const auto bits = static_cast<unsigned int>(archive_entry_filetype(entry_));
  for (const auto& item : fileTypeBits) {
    if (item.bits == bits) return item.type;
  }
  return FileResourceType::unknown;
}

void WriteEntry::setFileType(FileResourceType type) {
  // Stays 0 for unknown, which matches no row of the table, so fileType reads it back as unknown.
  unsigned int bits = 0;
  for (const auto& item : fileTypeBits) {
    if (item.type == type) bits = item.bits;
  }
  archive_entry_set_filetype(entry_, bits);
}

std::uint16_t WriteEntry::permissions() const {
  return static_cast<std::uint16_t>(archive_entry_perm(entry_));
}
void WriteEntry::setPermissions(std::uint16_t permissions) {
  archive_entry_set_perm(entry_, permissions);
}

std::optional<std::uint32_t> WriteEntry::owner() const {
  return idInRange(archive_entry_uid(entry_));
}
void WriteEntry::setOwner(std::optional<std::uint32_t> owner) {
  archive_entry_set_uid(entry_, owner.value_or(0));
}

std::optional<std::uint32_t> WriteEntry::group() const {
  return idInRange(archive_entry_gid(entry_));
}
void WriteEntry::setGroup(std::optional<std::uint32_t> group) {
  archive_entry_set_gid(entry_, group.value_or(0));
}

std::optional<std::int64_t> WriteEntry::size() const {
  // Keeps an unset size apart from a size of 0, such as that of an empty file.
  if (!archive_entry_size_is_set(entry_)) return std::nullopt;
  return archive_entry_size(entry_);
}

void WriteEntry::setSize(std::optional<std::int64_t> size) {
  if (size) {
    archive_entry_set_size(entry_, *size);
  } else {
    archive_entry_unset_size(entry_);
  }
}

std::optional<WriteEntry::Date> WriteEntry::creationDate() const {
  return date(archive_entry_ctime_is_set(entry_), archive_entry_ctime(entry_),
              archive_entry_ctime_nsec(entry_));
}

void WriteEntry::setCreationDate(const std::optional<Date>& value) {
  if (!value) return archive_entry_unset_ctime(entry_);
  // The conversion can throw, and as it runs before the set call, the stored time then stays as it
  // was.
  const auto [seconds, nanoseconds] = secondsAndNanoseconds(*value);
  archive_entry_set_ctime(entry_, seconds, nanoseconds);
}

std::optional<WriteEntry::Date> WriteEntry::modificationDate() const {
  return date(archive_entry_mtime_is_set(entry_), archive_entry_mtime(entry_),
              archive_entry_mtime_nsec(entry_));
}

void WriteEntry::setModificationDate(const std::optional<Date>& value) {
  if (!value) return archive_entry_unset_mtime(entry_);
  const auto [seconds, nanoseconds] = secondsAndNanoseconds(*value);
  archive_entry_set_mtime(entry_, seconds, nanoseconds);
}

std::optional<WriteEntry::Date> WriteEntry::contentAccessDate() const {
  return date(archive_entry_atime_is_set(entry_), archive_entry_atime(entry_),
              archive_entry_atime_nsec(entry_));
}

void WriteEntry::setContentAccessDate(const std::optional<Date>& value) {
  if (!value) return archive_entry_unset_atime(entry_);
  const auto [seconds, nanoseconds] = secondsAndNanoseconds(*value);
  archive_entry_set_atime(entry_, seconds, nanoseconds);
}

WriteEntry::Xattrs WriteEntry::xattrs() const {
  Xattrs result;
  // The walk uses a cursor kept inside the entry, so it must be rewound first, and this const
  // method still moves it. Calling it during another walk over the same entry disturbs that walk.
  archive_entry_xattr_reset(entry_);
  const char* name = nullptr;
  const void* value = nullptr;
  std::size_t size = 0;
  while (archive_entry_xattr_next(entry_, &name, &value, &size) == ARCHIVE_OK) {
    if (name == nullptr || value == nullptr) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    // Values may hold zero bytes, so size gives the length. If a name occurs twice, the one met
    // later wins.
    result[name] = std::vector<std::uint8_t>(bytes, bytes + size);
  }
  return result;
}

void WriteEntry::setXattrs(const Xattrs& xattrs) {
  // The loop below only adds, so old attributes are dropped first; an empty map leaves the entry
  // with none.
  archive_entry_xattr_clear(entry_);
  for (const auto& [name, value] : xattrs) {
    archive_entry_xattr_add_entry(entry_, name.c_str(), value.data(), value.size());
  }
}

std::optional<std::string> WriteEntry::strmode() const {
  return text(archive_entry_strmode(entry_));
}

}  // namespace VantrelArchive
