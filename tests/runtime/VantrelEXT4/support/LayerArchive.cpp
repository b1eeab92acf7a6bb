/*
 * Builds layer entries in memory and writes them out as a tar archive. The factory functions fill
 * in only what sets each kind apart, leaving the rest at the defaults, and callers may change
 * further fields before writing. The writer then picks one of three forms for each entry: a hard
 * link, a regular file with its data, or another type without a body. Nothing is sorted or
 * checked, so a test may put entries in an order that ordinary tools would not produce.
 */
#include "LayerArchive.h"

#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/WriteEntry.h"

namespace ext4test {

using VantrelArchive::FileResourceType;

LayerEntry LayerEntry::file(std::string path, std::string data, std::uint16_t permissions) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.data = std::move(data);
  entry.permissions = permissions;
  return entry;
}

LayerEntry LayerEntry::directory(std::string path, std::uint16_t permissions) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.type = FileResourceType::directory;
  entry.permissions = permissions;
  return entry;
}

LayerEntry LayerEntry::symlink(std::string path, std::string target) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.type = FileResourceType::symbolicLink;
  entry.permissions = 0777;
  entry.symlinkTarget = std::move(target);
  return entry;
}

// The type stays regular; a set `hardlink` is what makes writeLayer treat the entry as a link.
LayerEntry LayerEntry::hardLink(std::string path, std::string target) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.hardlink = std::move(target);
  return entry;
}

// For directory "etc" and name "passwd" the path is "etc/.wh.passwd", the image-layer marker that
// hides "passwd" from lower layers.
LayerEntry LayerEntry::whiteout(const std::string& directory, const std::string& name) {
  return file(directory + "/.wh." + name);
}

// This marker hides everything that lower layers put in the directory, not one name.
LayerEntry LayerEntry::opaque(const std::string& directory) {
  return file(directory + "/.wh..wh..opq");
}

void writeLayer(const std::filesystem::path& file, const std::vector<LayerEntry>& entries,
                VantrelArchive::Filter filter) {
  VantrelArchive::ArchiveWriter writer(VantrelArchive::Format::paxRestricted, filter, {},
                                       VantrelArchive::ArchiveWriterConfiguration::defaultLocales, file);
  // The quarter second is exact in binary, so the fraction is not blurred by rounding in the
  // double.
  const auto time = JSONCoding::Date::fromUnixSeconds(1700000000.25);
  for (const auto& layerEntry : entries) {
    VantrelArchive::WriteEntry entry;
    entry.setPath(layerEntry.path);
    entry.setPermissions(layerEntry.permissions);
    entry.setOwner(layerEntry.owner);
    entry.setGroup(layerEntry.group);
    entry.setModificationDate(
        layerEntry.modificationTime ? JSONCoding::Date::fromUnixSeconds(*layerEntry.modificationTime) : time);
    entry.setContentAccessDate(time);
    if (!layerEntry.xattrs.empty()) entry.setXattrs(layerEntry.xattrs);
    // Tested before the type, so a link is written with size 0 and no body even if its entry
    // carries data or another type.
    if (layerEntry.hardlink) {
      entry.setFileType(FileResourceType::regular);
      entry.setHardlink(*layerEntry.hardlink);
      entry.setSize(0);
      writer.writeEntry(entry, std::nullopt);
      continue;
    }
    entry.setFileType(layerEntry.type);
    if (layerEntry.symlinkTarget) entry.setSymlinkTarget(*layerEntry.symlinkTarget);
    // Data is written for regular files only; on any other type it is ignored.
    if (layerEntry.type == FileResourceType::regular) {
      entry.setSize(static_cast<std::int64_t>(layerEntry.data.size()));
      writer.writeEntry(entry, std::vector<std::uint8_t>(layerEntry.data.begin(), layerEntry.data.end()));
    } else {
      entry.setSize(0);
      writer.writeEntry(entry, std::nullopt);
    }
  }
  // Must come after the last entry, as it ends the archive.
  writer.finishEncoding();
}

}  // namespace ext4test
