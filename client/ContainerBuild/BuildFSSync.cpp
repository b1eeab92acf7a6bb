#include "ContainerBuild/BuildFSSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "ContainerBuild/BufferedCopyReader.h"
#include "ContainerBuild/Globber.h"
#include "ContainerBuild/PathHelpers.h"
#include "ContainerBuild/TransferMetadata.h"
#include "Services/ContainerAPIService/Client/Archiver.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Content/LocalContent.h"

namespace fs = std::filesystem;

namespace ContainerBuild {

namespace {

// "/" and the components, "." and ".." folded without looking at the disk.
std::string standardized(const std::string& path) {
  std::string text;
  for (const auto& part : fsComponents(path)) text += "/" + part;
  return text.empty() ? "/" : text;
}

std::string joined(const std::string& directory, const std::string& name) {
  if (name.empty()) return directory;
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Every link in the path resolved; a part that does not exist is kept as it is.
std::string resolvingSymlinks(const std::string& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved.string();
}

// The paths here are plain file-system paths, never URL texts: a name is
// taken as it is written, "%" included.
std::string plain(const std::string& path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

struct stat attributes(const std::string& path) {
  struct stat status {};
  if (::lstat(plain(path).c_str(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), plain(path));
  return status;
}

bool existsFollowing(const std::string& path) {
  struct stat status {};
  return ::stat(plain(path).c_str(), &status) == 0;
}

bool isSymlink(const std::string& path) {
  struct stat status {};
  return ::lstat(plain(path).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool isRealDirectory(const std::string& path) {
  struct stat status {};
  return ::lstat(plain(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string percentDecodedOrSame(const std::string& text) {
  // fsCleaned decodes; the leading "file://" and trailing "/" it would drop
  // are already gone from a trimmed part.
  return fsCleaned(text);
}

std::string trimmedSlashes(const std::string& text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

std::string decimal(std::uint64_t value) {
  return std::to_string(value);
}

// The reply transfer describing one item of the context.
proto::BuildTransfer itemTransfer(const std::string& id, const std::string& item,
                                  const std::string& contextDir, bool complete, std::string data) {
  const struct stat status = attributes(item);
  proto::BuildTransfer transfer;
  transfer.set_id(id);
  transfer.set_direction(proto::OUTOF);
  transfer.set_source(relativeChildPath(item, contextDir));
  transfer.set_data(std::move(data));
  transfer.set_complete(complete);
  transfer.set_is_directory(S_ISDIR(status.st_mode));
  auto& metadata = *transfer.mutable_metadata();
  metadata["os"] = "linux";
  metadata["stage"] = "fssync";
  metadata["mode"] = decimal(status.st_mode & 07777);
  metadata["size"] = decimal(static_cast<std::uint64_t>(status.st_size));
  metadata["modified_at"] = rfc3339(status.st_mtim.tv_sec);
  metadata["uid"] = decimal(status.st_uid);
  metadata["gid"] = decimal(status.st_gid);
  return transfer;
}

proto::ClientStream replyPacket(const std::string& buildID, proto::BuildTransfer transfer) {
  proto::ClientStream packet;
  packet.set_build_id(buildID);
  *packet.mutable_build_transfer() = std::move(transfer);
  return packet;
}

struct DirEntry {
  std::string path;
  bool isDirectory = false;
  std::string relativePath;
};

// Directory relative path -> entries directly inside it, by relative path.
using EntryTable = std::map<std::string, std::map<std::string, DirEntry>>;

std::string parentText(const std::string& path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : text.substr(0, slash);
}

void insertEntry(EntryTable& table, const std::string& path, bool isDirectory,
                 const std::string& contextDir) {
  const std::string relative = relativeChildPath(path, contextDir);
  const std::string parent = relativeChildPath(parentText(path), contextDir);
  table[parent].emplace(relative, DirEntry{path, isDirectory, relative});
}

void processDirectory(const std::string& path, const EntryTable& table, std::vector<std::string>& listed) {
  const auto found = table.find(path);
  if (found == table.end()) return;
  for (const auto& [relative, entry] : found->second) {
    listed.push_back(relative);
    if (entry.isDirectory) processDirectory(relative, table, listed);
  }
}

nlohmann::ordered_json fileInfo(const std::string& path, const std::string& contextDir) {
  std::string target;
  if (isSymlink(path)) {
    std::error_code error;
    target = fs::read_symlink(plain(path), error).string();
    if (error) throw std::system_error(error, plain(path));
  }
  const struct stat status = attributes(path);
  nlohmann::ordered_json info;
  info["name"] = relativeChildPath(path, contextDir);
  info["modTime"] = rfc3339(status.st_mtim.tv_sec);
  info["mode"] = static_cast<std::uint32_t>(status.st_mode & 07777);
  info["size"] = static_cast<std::uint64_t>(status.st_size);
  info["isDir"] = isRealDirectory(path);
  info["uid"] = 0;
  info["gid"] = 0;
  info["target"] = target;
  return info;
}

// Removes the temporary archive on every way out of a walk.
class ScopedRemoval {
 public:
  explicit ScopedRemoval(fs::path path) : path_(std::move(path)) {}
  ~ScopedRemoval() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ScopedRemoval(const ScopedRemoval&) = delete;
  ScopedRemoval& operator=(const ScopedRemoval&) = delete;

 private:
  fs::path path_;
};

std::string hexText(const VantrelOCI::SHA256Value& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

}  // namespace

std::string rfc3339(std::int64_t secondsSinceEpoch) {
  const std::time_t time = secondsSinceEpoch;
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

BuildFSSync::BuildFSSync(const fs::path& contextDir) {
  const std::string resolved = resolvingSymlinks(contextDir.string());
  const std::string cleaned = fsCleaned(contextDir.string());
  if (!existsFollowing(contextDir.string())) throw BuildFSSyncError::contextNotFound(cleaned);
  std::error_code error;
  if (!fs::is_directory(resolved, error)) throw BuildFSSyncError::contextIsNotDirectory(cleaned);
  contextDir_ = standardized(fs::absolute(resolved).string());
}

bool BuildFSSync::accept(const proto::ServerStream& packet) {
  if (!packet.has_build_transfer()) return false;
  return metadataValue(packet.build_transfer().metadata(), "stage") == "fssync";
}

void BuildFSSync::handle(const PacketSender& sender, const proto::ServerStream& packet) {
  std::lock_guard lock(mutex_);
  if (!packet.has_build_transfer()) throw BuildFSSyncError::buildTransferMissing();
  const auto& transfer = packet.build_transfer();
  const auto name = method(transfer);
  if (!name) throw BuildFSSyncError::methodMissing();
  if (*name == "Read") return read(sender, transfer, packet.build_id());
  if (*name == "Info") return info(sender, transfer, packet.build_id());
  if (*name == "Walk") return walk(sender, transfer, packet.build_id());
  throw BuildFSSyncError::unknownMethod(*name);
}

fs::path BuildFSSync::locate(const proto::BuildTransfer& transfer, bool lookBelowContext) const {
  const std::string source = transfer.has_source() ? transfer.source() : "";
  const std::string context = contextDir_.string();
  std::string item = standardized(!source.empty() && source[0] == '/' ? source : joined(context, source));
  if (lookBelowContext && !existsFollowing(item))
    item = joined(fsCleaned(context), percentDecodedOrSame(trimmedSlashes(source)));
  const std::string resolved = resolvingSymlinks(item);
  if (!parentOf(context, resolved))
    throw BuildFSSyncError::pathIsNotChild(fsCleaned(resolved), fsCleaned(context));
  return item;
}

void BuildFSSync::info(const PacketSender& sender, const proto::BuildTransfer& transfer,
                       const std::string& buildID) {
  const fs::path item = locate(transfer, false);
  sender.yield(
      replyPacket(buildID, itemTransfer(transfer.id(), item.string(), contextDir_.string(), true, {})));
}

void BuildFSSync::read(const PacketSender& sender, const proto::BuildTransfer& transfer,
                       const std::string& buildID) {
  const std::uint64_t from = offset(transfer).value_or(0);
  const std::int64_t length = len(transfer).value_or(0);
  // A negative length names no range; reading "everything" for it would be a guess.
  if (length < 0)
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid read length " + std::to_string(length));
  const fs::path item = locate(transfer, true);
  std::string data;
  if (!isRealDirectory(item.string())) {
    VantrelOCI::LocalContent content(standardized(item.string()));
    if (auto bytes = content.data(from, length)) data.assign(bytes->begin(), bytes->end());
  }
  sender.yield(replyPacket(
      buildID, itemTransfer(transfer.id(), item.string(), contextDir_.string(), true, std::move(data))));
}

void BuildFSSync::walk(const PacketSender& sender, const proto::BuildTransfer& transfer,
                       const std::string& buildID) {
  const std::string context = contextDir_.string();
  const bool tarMode = metadataValue(transfer.metadata(), "mode") == "tar";

  Globber globber(contextDir_);
  for (const auto& pattern : followPaths(transfer).value_or(std::vector<std::string>{}))
    globber.match(pattern);

  EntryTable table;
  for (const auto& url : globber.results()) {
    if (standardized(url) == standardized(context)) continue;
    if (!parentOf(context, url)) continue;
    const bool markedDirectory = url.size() > 1 && url.back() == '/';
    insertEntry(table, plain(url), markedDirectory, context);
    if (isSymlink(url)) {
      const std::string target = resolvingSymlinks(plain(url));
      if (parentOf(context, target) && standardized(target) != standardized(context))
        insertEntry(table, target, isRealDirectory(target), context);
    }
  }
  std::vector<std::string> listed;
  processDirectory("", table, listed);

  if (!tarMode) {
    auto listing = nlohmann::ordered_json::array();
    for (const auto& relative : listed) listing.push_back(fileInfo(joined(context, relative), context));
    proto::BuildTransfer reply;
    reply.set_id(transfer.id());
    reply.set_direction(proto::OUTOF);
    reply.set_source(transfer.has_source() ? transfer.source() : "");
    reply.set_data(listing.dump());
    reply.set_complete(true);
    auto& metadata = *reply.mutable_metadata();
    metadata["os"] = "linux";
    metadata["stage"] = "fssync";
    metadata["mode"] = "json";
    sender.yield(replyPacket(buildID, std::move(reply)));
    return;
  }

  const fs::path directory = temporaryDirectory_.empty() ? fs::temp_directory_path() : temporaryDirectory_;
  const fs::path archive = directory / (VantrelExtras::randomUUIDText() + ".tar");
  const ScopedRemoval removal(archive);
  const VantrelArchive::ArchiveWriterConfiguration configuration{
      VantrelArchive::Format::paxRestricted,
      VantrelArchive::Filter::none,
      {},
      VantrelArchive::ArchiveWriterConfiguration::defaultLocales};
  const auto digest = ContainerAPIClient::Archiver::compress(
      contextDir_, archive, false, configuration,
      [&](const fs::path& item) -> std::optional<ContainerAPIClient::Archiver::ArchiveEntryInfo> {
        std::string relative;
        std::string parent;
        try {
          relative = relativeChildPath(item.string(), context);
          parent = relativeChildPath(parentText(item.string()), context);
        } catch (const BuildFSSyncError&) {
          return std::nullopt;
        }
        const auto set = table.find(parent);
        if (set == table.end() || !set->second.contains(relative)) return std::nullopt;
        return ContainerAPIClient::Archiver::ArchiveEntryInfo{item, relative, {}, {}, {}};
      });

  const auto tarPacket = [&](std::string data, bool complete, bool header) {
    proto::BuildTransfer reply;
    reply.set_id(transfer.id());
    reply.set_direction(proto::OUTOF);
    reply.set_source(archive.string());
    reply.set_data(std::move(data));
    reply.set_complete(complete);
    auto& metadata = *reply.mutable_metadata();
    metadata["os"] = "linux";
    metadata["stage"] = "fssync";
    metadata["mode"] = "tar";
    if (header) metadata["hash"] = hexText(digest);
    return replyPacket(buildID, std::move(reply));
  };
  sender.yield(tarPacket({}, false, true));
  BufferedCopyReader reader(archive, tarChunkSize);
  std::this_thread::yield();
  while (auto chunk = reader.nextChunk()) {
    sender.yield(tarPacket(std::string(chunk->begin(), chunk->end()), false, false));
    std::this_thread::yield();
  }
  sender.yield(tarPacket({}, true, false));
}

}  // namespace ContainerBuild
