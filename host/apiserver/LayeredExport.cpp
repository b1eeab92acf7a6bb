/*
 * Merges two ext4 images by way of tar: each image is exported to an archive in the scratch
 * directory, and the members are then streamed from there into the final one. The layer's archive
 * is read twice, first to fill an UpperLayer with the paths it replaces or makes opaque, later to
 * copy its members. The first reading must be over before the image's members are copied, since
 * hidden() decides from that record which of them to drop. Whiteouts are gathered from the ext4
 * tree itself, opaque marks from the exported members' attributes.
 */
#include "apiserver/LayeredExport.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelEXT4/Reader.h"

namespace apiserver {

namespace fs = std::filesystem;
using VantrelArchive::ArchiveReader;
using VantrelArchive::ArchiveWriter;
using VantrelArchive::FileResourceType;
using VantrelArchive::WriteEntry;

namespace {

// Where the overlay keeps its upper directory in the layer.
constexpr std::string_view upperDirectory = "diff";
constexpr std::string_view opaqueAttribute = "trusted.overlay.opaque";

// The paths in all three sets are relative to the upper directory and have no trailing slash, so
// they compare directly with the image's paths once withoutSlash has been applied.
struct UpperLayer {
  // Paths the layer has an entry for (whiteouts not among them).
  std::set<std::string> present;
  std::set<std::string> whiteouts;
  std::set<std::string> opaque;
};

// An archive path without the slash a directory's ends with.
std::string withoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The layer's path of an archive path inside its upper directory; none for
// anything else in the layer (the overlay's work directory, the upper
// directory itself).
std::optional<std::string> inUpper(const std::string& archivePath) {
  // "diff/etc/" gives "etc", while "diff", "diff/" and "work/x" give none. The slash in the prefix
  // keeps a sibling such as "diffs/x" out.
  const std::string path = withoutSlash(archivePath);
  const std::string prefix = std::string(upperDirectory) + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  return path.substr(prefix.size());
}

// The whiteouts: character devices whose device number is 0/0 (both
// encodings of it in the inode leave the first words zero).
void collectWhiteouts(VantrelEXT4::EXT4::EXT4Reader& reader,
                      const VantrelEXT4::EXT4::FileTree::FileTreeNode& node, const std::string& path,
                      std::set<std::string>& whiteouts) {
  for (const auto& [name, child] : node.childrenByName) {
    const std::string childPath = path.empty() ? name : path + "/" + name;
    const auto inode = reader.getInode(child->inode);
    // For a device inode the block area holds the device number, the old encoding in the first
    // four bytes and the new one in the next four, hence the eight bytes tested.
    if (inode.fileTypeBits() == VantrelEXT4::EXT4::FileModeFlag::IFCHR.rawValue &&
        std::all_of(inode.block.begin(), inode.block.begin() + 8, [](auto byte) { return byte == 0; })) {
      whiteouts.insert(childPath);
      continue;
    }
    if (inode.isDirectory()) collectWhiteouts(reader, *child, childPath, whiteouts);
  }
}

// True when the image's entry at `path` is covered by the layer.
bool hidden(const UpperLayer& upper, const std::string& path) {
  if (upper.present.contains(path) || upper.whiteouts.contains(path)) return true;
  // Walks up the parents: for "a/b/c" it looks at "a/b", then "a". Only whiteouts and opaque
  // directories count here; a directory that is merely present in the layer is merged, so the
  // image's entries below it stay.
  for (auto slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
    const auto parent = path.substr(0, slash);
    if (upper.whiteouts.contains(parent) || upper.opaque.contains(parent)) return true;
    // With the slash at index 0, slash - 1 would wrap round to npos and rfind would find the same
    // slash for ever.
    if (slash == 0) break;
  }
  return false;
}

ArchiveWriter makeWriter(const fs::path& file) {
  using VantrelArchive::ArchiveWriterConfiguration;
  using VantrelArchive::Options;
  ArchiveWriter writer(ArchiveWriterConfiguration{
      VantrelArchive::Format::paxRestricted,
      VantrelArchive::Filter::none,
      {Options::xattrformat(Options::XattrFormat::schily)},
      ArchiveWriterConfiguration::defaultLocales,
  });
  writer.open(file);
  return writer;
}

// Copies each member that `keep` accepts, renamed by `rename`.
void copyMembers(const fs::path& from, ArchiveWriter& writer, const std::function<bool(WriteEntry&)>& keep) {
  ArchiveReader reader(from);
  auto members = reader.makeStreamingIterator();
  std::vector<std::uint8_t> chunk(1 << 16);
  while (auto member = members.next()) {
    auto& [entry, data] = *member;
    // The predicate may also change the entry, so it has to run before the header is written.
    if (!keep(entry)) continue;
    const auto transaction = writer.makeTransactionWriter();
    transaction->writeHeader(entry);
    // A hard link is only a name for another member and brings no data of its own.
    if (entry.fileType() == FileResourceType::regular && !entry.hardlink()) {
      for (;;) {
        const auto count = data.read(chunk.data(), chunk.size());
        if (count < 0)
          throw std::runtime_error("cannot read " + entry.path().value_or("?") + " of " + from.string());
        if (count == 0) break;
        transaction->writeChunk(std::span(chunk).first(static_cast<std::size_t>(count)));
      }
    }
    transaction->finish();
  }
}

}  // namespace

void exportLayeredFilesystem(const fs::path& lower, const std::optional<fs::path>& upper,
                             const fs::path& archive, const fs::path& scratch) {
  const fs::path lowerArchive = scratch / "lower.tar";
  const fs::path upperArchive = scratch / "upper.tar";
  // Lies in the archive's own directory so that the final rename stays within one filesystem; the
  // process id keeps two servers from sharing a partial file.
  const fs::path partial =
      archive.parent_path() / ("." + archive.filename().string() + ".partial-" + std::to_string(::getpid()));
  // Runs on success and on an exception alike. After the rename the partial file is gone, and
  // removing a missing file is no error.
  struct Cleanup {
    std::vector<fs::path> files;
    ~Cleanup() {
      std::error_code ignored;
      for (const auto& file : files) fs::remove(file, ignored);
    }
  } cleanup{{lowerArchive, upperArchive, partial}};

  VantrelEXT4::EXT4::EXT4Reader(VantrelEXT4::FilePath(lower))
      .exportArchive(VantrelEXT4::FilePath(lowerArchive));
  UpperLayer layer;
  if (upper) {
    VantrelEXT4::EXT4::EXT4Reader reader{VantrelEXT4::FilePath(*upper)};
    const auto& root = *reader.tree().root;
    const auto diff = root.childrenByName.find(std::string(upperDirectory));
    if (diff) collectWhiteouts(reader, **diff, "", layer.whiteouts);
    reader.exportArchive(VantrelEXT4::FilePath(upperArchive));
    ArchiveReader listing(upperArchive);
    auto members = listing.makeStreamingIterator();
    while (auto member = members.next()) {
      const auto path = inUpper(member->first.path().value_or(""));
      if (!path) continue;
      layer.present.insert(*path);
      const auto xattrs = member->first.xattrs();
      const auto opaque = xattrs.find(std::string(opaqueAttribute));
      // Only the single byte "y" marks a directory opaque; other values are ignored.
      if (opaque != xattrs.end() && opaque->second == std::vector<std::uint8_t>{'y'})
        layer.opaque.insert(*path);
    }
  }

  {
    // The block ends the writer's life before the rename, so the archive appears under its final
    // name only when it is complete.
    auto writer = makeWriter(partial);
    copyMembers(lowerArchive, writer,
                [&](WriteEntry& entry) { return !hidden(layer, withoutSlash(entry.path().value_or(""))); });
    if (upper) {
      copyMembers(upperArchive, writer, [&](WriteEntry& entry) {
        const auto path = inUpper(entry.path().value_or(""));
        if (!path) return false;
        // Directories keep their trailing slash.
        entry.setPath(entry.fileType() == FileResourceType::directory ? *path + "/" : *path);
        // A link's target is a path in the layer too and must lose the prefix like the member's
        // own: a link to "diff/bin/a" becomes one to "bin/a".
        if (const auto target = entry.hardlink()) {
          const auto linked = inUpper(*target);
          if (!linked) return false;
          entry.setHardlink(*linked);
        }
        // The overlay's own attribute means nothing outside it.
        auto xattrs = entry.xattrs();
        if (xattrs.erase(std::string(opaqueAttribute)) > 0) entry.setXattrs(xattrs);
        return true;
      });
    }
    writer.finishEncoding();
  }
  fs::rename(partial, archive);
}

}  // namespace apiserver
