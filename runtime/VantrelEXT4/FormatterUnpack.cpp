// Layer unpacking: one archive's entries into the formatter's tree, with OCI
// whiteouts and tar hard links.
#include <fcntl.h>

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "VantrelArchive/ArchiveError.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/UnpackError.h"
#include "VantrelEXT4/Xattrs.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelEXT4::EXT4 {

namespace {

using VantrelArchive::ArchiveError;
using VantrelArchive::FileResourceType;
using VantrelExtras::ProgressEvent;
using VantrelExtras::ProgressHandler;

constexpr std::size_t copyBufferSize = 128 * 1024;
constexpr std::string_view whiteoutPrefix = ".wh.";
constexpr std::string_view opaqueMarker = ".wh..wh..opq";

constexpr std::uint16_t directoryType = 0x4000;
constexpr std::uint16_t regularType = 0x8000;
constexpr std::uint16_t symbolicLinkType = 0xA000;

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
}

void report(const ProgressHandler& progress, std::vector<ProgressEvent> events) {
  if (progress) progress(events);
}

// An entry path as a path of the image: relative and "./" forms are taken
// from the root, and "." and ".." components are resolved lexically, so no
// entry can name anything outside the image or make a "." or ".." name.
FilePath cleanedPath(const std::string& text) {
  std::string rooted = text.starts_with("./") ? text.substr(1) : text;
  if (!rooted.starts_with("/")) rooted.insert(0, "/");
  return FilePath(rooted).clean();
}

// An entry's data as the formatter reads it. The archive reader reports a
// failed read as -1 and would let a cut-off member pass for a short one; this
// turns both into an error, so no file is ever stored shortened.
class EntryData : public VantrelArchive::ReadableStream {
 public:
  EntryData(VantrelArchive::ArchiveEntryReader& reader, const std::string& path,
            std::optional<std::int64_t> declaredSize)
      : reader_(reader), path_(path), declaredSize_(declaredSize) {}

  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    const ssize_t count = reader_.read(buffer, maxLength);
    if (count < 0) throw ArchiveError::failedToExtractArchive("failed to read data for: " + path_);
    total_ += count;
    if (count == 0 && declaredSize_ && total_ != *declaredSize_)
      throw ArchiveError::failedToExtractArchive("archive data ends early for: " + path_);
    return count;
  }

 private:
  VantrelArchive::ArchiveEntryReader& reader_;
  const std::string& path_;
  std::optional<std::int64_t> declaredSize_;
  std::int64_t total_ = 0;
};

// Link path to target path, both cleaned; made after every other entry.
class HardLinkTable {
 public:
  void insert(const FilePath& link, const FilePath& target) { links_[link.string()] = target.string(); }

  bool acyclic() const {
    for (const auto& [start, target] : links_) {
      std::set<std::string> visited{start};
      for (auto next = links_.find(start); next != links_.end(); next = links_.find(next->second)) {
        if (!visited.insert(next->second).second) return false;
      }
    }
    return true;
  }

  // The last path of the chain that starts at `link`.
  std::optional<std::string> resolve(const std::string& link) const {
    auto found = links_.find(link);
    if (found == links_.end()) return std::nullopt;
    std::set<std::string> visited{link};
    std::string target = found->second;
    while ((found = links_.find(target)) != links_.end()) {
      if (!visited.insert(target).second) throw UnpackError::circularLinks();
      target = found->second;
    }
    return target;
  }

  const std::map<std::string, std::string>& links() const { return links_; }

 private:
  std::map<std::string, std::string> links_;
};

// What one layer has put in the tree: its entries and the directories above
// them. Whiteouts hide what lower layers left, never what their own layer
// holds, wherever in the layer they stand.
class LayerEntries {
 public:
  void add(Ptr<FileTreeNode> node) {
    while (node && nodes_.insert(node).second) node = node->parent.lock();
  }
  bool contains(const Ptr<FileTreeNode>& node) const { return nodes_.contains(node); }

 private:
  std::unordered_set<Ptr<FileTreeNode>> nodes_;
};

bool isDirectory(const Formatter& formatter, const Ptr<FileTreeNode>& node) {
  return !node->link && formatter.inodes()[node->inode - 1]->isDirectory();
}

FilePath childPath(const FilePath& directory, const std::string& name) {
  return FilePath(directory.string() + "/" + name);
}

// Removes what lower layers left below the directory; this layer's entries
// stay, and so do directories it holds, each emptied the same way.
void removeLowerEntries(Formatter& formatter, const FilePath& directory, const Ptr<FileTreeNode>& node,
                        const LayerEntries& layer) {
  std::vector<std::pair<FilePath, Ptr<FileTreeNode>>> pending{{directory, node}};
  while (!pending.empty()) {
    const auto [path, current] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::pair<std::string, Ptr<FileTreeNode>>> children(current->childrenByName.begin(),
                                                                    current->childrenByName.end());
    for (const auto& [name, child] : children) {
      if (!layer.contains(child)) {
        formatter.unlink(childPath(path, name), false);
      } else if (isDirectory(formatter, child)) {
        pending.emplace_back(childPath(path, name), child);
      }
    }
  }
}

void applyWhiteout(Formatter& formatter, const FilePath& path, const std::string& marker,
                   const std::string& entry, LayerEntries& layer) {
  const FilePath parent = path.dir();
  if (marker == opaqueMarker) {
    const auto directory = formatter.tree().lookup(parent);
    if (!directory) return;
    if (!isDirectory(formatter, directory)) throw Formatter::Error::notDirectory(parent);
    removeLowerEntries(formatter, parent, directory, layer);
    layer.add(directory);
    return;
  }
  // ".wh." alone would name the directory itself, and ".wh.." its parent.
  const std::string name = marker.substr(whiteoutPrefix.size());
  if (name.empty() || name == "." || name == "..") throw UnpackError::invalidName(entry);
  const FilePath target = childPath(parent, name);
  const auto node = formatter.tree().lookup(target);
  if (!node) return;
  if (!layer.contains(node)) {
    formatter.unlink(target, false);
  } else if (isDirectory(formatter, node)) {
    removeLowerEntries(formatter, target, node, layer);
  }
}

void makeHardLinks(Formatter& formatter, const HardLinkTable& table) {
  if (!table.acyclic()) throw UnpackError::circularLinks();
  for (const auto& [link, target] : table.links()) {
    const auto finalTarget = table.resolve(link);
    formatter.link(FilePath(link), FilePath(finalTarget.value_or(target)));
  }
}

}  // namespace

VantrelArchive::ArchiveReader Formatter::openLayer(VantrelArchive::Format format,
                                                   VantrelArchive::Filter filter,
                                                   const std::filesystem::path& file) {
  const int fd = VantrelOS::Syscall::retrying([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) VantrelOS::throwPOSIXError();
  // The reader owns the descriptor from here on, also when opening fails.
  return VantrelArchive::ArchiveReader(format, filter, VantrelOS::FileHandle(fd, false));
}

void Formatter::unpack(VantrelArchive::ArchiveReader& reader, const ProgressHandler& progress,
                       std::stop_token stop) {
  HardLinkTable hardLinks;
  LayerEntries layer;
  std::vector<std::uint8_t> copyBuffer(copyBufferSize);
  auto entries = reader.makeStreamingIterator();
  for (;;) {
    checkCancellation(stop);
    auto next = entries.next();
    if (!next) break;
    auto& [entry, data] = *next;
    const auto rawPath = entry.path();
    if (!rawPath) continue;
    const FilePath path = cleanedPath(*rawPath);
    // A failure names the entry it concerns, unless it names its path already.
    try {
      const std::string last = path.base();
      if (last.starts_with(whiteoutPrefix)) {
        applyWhiteout(*this, path, last, *rawPath, layer);
        report(progress, {ProgressEvent::addItems(1)});
        continue;
      }
      if (const auto target = entry.hardlink()) {
        hardLinks.insert(path, cleanedPath(*target));
        report(progress, {ProgressEvent::addItems(1)});
        continue;
      }

      const FileTimestamps ts(entry.contentAccessDate(), entry.modificationDate(), entry.creationDate());
      const std::uint16_t permissions = entry.permissions();
      const auto xattrs = entry.xattrs();
      switch (entry.fileType()) {
        case FileResourceType::directory:
          create(path, std::nullopt, permissions | directoryType, ts, nullptr, entry.owner(), entry.group(),
                 xattrs);
          layer.add(tree_.lookup(path));
          break;
        case FileResourceType::regular: {
          const auto size = entry.size();
          EntryData stream(data, *rawPath, size);
          create(path, std::nullopt, permissions | regularType, ts, &stream, entry.owner(), entry.group(),
                 xattrs, false, std::span<std::uint8_t>(copyBuffer));
          layer.add(tree_.lookup(path));
          if (size) report(progress, {ProgressEvent::addSize(*size)});
          break;
        }
        case FileResourceType::symbolicLink: {
          std::optional<FilePath> link;
          if (const auto target = entry.symlinkTarget()) link = FilePath(*target);
          create(path, link, permissions | symbolicLinkType, ts, nullptr, entry.owner(), entry.group(),
                 xattrs);
          layer.add(tree_.lookup(path));
          break;
        }
        default:
          // Devices, pipes and sockets have no place in a root filesystem image.
          break;
      }
      report(progress, {ProgressEvent::addItems(1)});
    } catch (const Error& error) {
      if (error.path() == path.string()) throw;
      throw error.atLayerEntry(*rawPath);
    } catch (const FileXattrsState::Error& error) {
      throw error.atLayerEntry(*rawPath);
    }
  }
  makeHardLinks(*this, hardLinks);
}

void Formatter::unpack(const std::filesystem::path& source, VantrelArchive::Format format,
                       VantrelArchive::Filter compression, const ProgressHandler& progress,
                       std::stop_token stop) {
  if (progress) {
    const ArchiveTotals totals = scanArchiveHeaders(format, compression, source, stop);
    std::vector<ProgressEvent> events;
    if (totals.size > 0) events.push_back(ProgressEvent::addTotalSize(totals.size));
    if (totals.items > 0) events.push_back(ProgressEvent::addTotalItems(totals.items));
    if (!events.empty()) progress(events);
  }
  auto reader = openLayer(format, compression, source);
  unpack(reader, progress, stop);
}

Formatter::ArchiveTotals Formatter::scanArchiveHeaders(VantrelArchive::Format format,
                                                       VantrelArchive::Filter filter,
                                                       const std::filesystem::path& file,
                                                       std::stop_token stop) {
  auto reader = openLayer(format, filter, file);
  auto entries = reader.makeStreamingIterator();
  ArchiveTotals totals;
  for (;;) {
    checkCancellation(stop);
    const auto next = entries.next();
    if (!next) break;
    const auto& entry = next->first;
    if (!entry.path()) continue;
    totals.items += 1;
    if (entry.fileType() != FileResourceType::regular || entry.hardlink()) continue;
    if (const auto size = entry.size()) totals.size += *size;
  }
  return totals;
}

}  // namespace VantrelEXT4::EXT4
