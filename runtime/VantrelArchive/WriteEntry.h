// The header of one archive member: the one libarchive entry object it owns,
// read and written through at the moment a property is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "JSONCoding/Date.h"
#include "VantrelArchive/FileResourceType.h"

struct archive_entry;

namespace VantrelArchive {

class ArchiveWriter;

class WriteEntry {
 public:
  using Date = JSONCoding::Date;
  using Xattrs = std::map<std::string, std::vector<std::uint8_t>>;

  WriteEntry();
  // An entry that uses the writer's character-set conversion; it must not
  // outlive the writer.
  explicit WriteEntry(const ArchiveWriter& writer);
  ~WriteEntry();
  WriteEntry(WriteEntry&& other) noexcept;
  WriteEntry& operator=(WriteEntry&& other) noexcept;
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;

  archive_entry* underlying() const { return entry_; }

  // Texts read from libarchive are UTF-8 with invalid sequences replaced.
  std::optional<std::string> path() const;
  void setPath(const std::optional<std::string>& path);
  std::optional<std::string> pathUtf8() const;
  void setPathUtf8(const std::optional<std::string>& path);
  std::optional<std::string> symlinkTarget() const;
  void setSymlinkTarget(const std::optional<std::string>& target);
  std::optional<std::string> hardlink() const;
  void setHardlink(const std::optional<std::string>& target);
  // None also when the stored bytes are not valid UTF-8.
  std::optional<std::string> hardlinkUtf8() const;
  void setHardlinkUtf8(const std::optional<std::string>& target);

  FileResourceType fileType() const;
  void setFileType(FileResourceType type);
  // The mode without its type bits (permission, set-id and sticky bits).
  std::uint16_t permissions() const;
  void setPermissions(std::uint16_t permissions);
  // None when the archive's id lies outside 0 to 4294967295; none writes 0.
  std::optional<std::uint32_t> owner() const;
  void setOwner(std::optional<std::uint32_t> owner);
  std::optional<std::uint32_t> group() const;
  void setGroup(std::optional<std::uint32_t> group);
  std::optional<std::int64_t> size() const;
  void setSize(std::optional<std::int64_t> size);

  // Dates are kept to the nanosecond the entry stores. Writing a date whose
  // seconds do not fit a signed 64-bit count, or that is not finite, throws
  // std::out_of_range.
  std::optional<Date> creationDate() const;  // the status-change time (ctime)
  void setCreationDate(const std::optional<Date>& date);
  std::optional<Date> modificationDate() const;
  void setModificationDate(const std::optional<Date>& date);
  std::optional<Date> contentAccessDate() const;
  void setContentAccessDate(const std::optional<Date>& date);

  Xattrs xattrs() const;
  void setXattrs(const Xattrs& xattrs);

  // libarchive's symbolic mode text, file-type letter first ("drwxr-xr-x ").
  std::optional<std::string> strmode() const;

 private:
  archive_entry* entry_;
};

}  // namespace VantrelArchive
