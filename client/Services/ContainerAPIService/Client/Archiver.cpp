/*
 * Writes chosen files into an archive and hashes them in the same pass. compress() clears the
 * destination, lets chooseMembers() collect the whole member list, and then for each member reads
 * attributes, hashes their JSON description, writes the header and, for a regular file, streams
 * the content into both archive and hash. Description, content and member order all enter one
 * running hash, so a change to any of them changes the digest. An exception after the destination
 * was cleared removes the unfinished archive and goes on to the caller.
 */
#include "Services/ContainerAPIService/Client/Archiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/WriteEntry.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerAPIClient {

namespace fs = std::filesystem;
using VantrelArchive::FileResourceType;
using VantrelArchive::WriteEntry;

Archiver::Error Archiver::Error::fileDoesNotExist(const fs::path& path) {
  return {Kind::fileDoesNotExist, "file " + path.string() + " does not exist"};
}

Archiver::Error Archiver::Error::failedToCreateInputStream(const fs::path& path) {
  return {Kind::failedToCreateInputStream, "failed to create input stream for " + path.string()};
}

// With a cause the text reads like "failed to read file /a/b: Input/output error"; without one it
// ends after the path.
Archiver::Error Archiver::Error::failedToReadFile(const fs::path& path, std::optional<std::string> cause) {
  std::string text = "failed to read file " + path.string();
  if (cause) text += ": " + *cause;
  return {Kind::failedToReadFile, std::move(text)};
}

Archiver::Error Archiver::Error::failedToCreateEntry() {
  return {Kind::failedToCreateEntry, "failed to create entry"};
}

namespace {

constexpr std::size_t chunkSize = 1048576;

// What one member's header holds, taken from the item and the caller's choice.
struct EntryAttributes {
  FileResourceType type = FileResourceType::unknown;
  std::string path;
  std::uint16_t permissions = 0;
  std::int64_t size = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // Empty when the file system reports no creation time.
  std::optional<JSONCoding::Date> creationDate;
  JSONCoding::Date modificationDate;
  // Set for symbolic links alone.
  std::optional<std::string> symlinkTarget;
};

// Joins whole seconds and nanoseconds: 1 s and 500000000 ns give 1.5. The nanoseconds count
// forward before 1970 too, so -1 s and 500000000 ns give -0.5.
JSONCoding::Date dateOf(const struct statx_timestamp& time) {
  return JSONCoding::Date::fromUnixSeconds(static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9);
}

std::optional<FileResourceType> supportedType(std::uint16_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return FileResourceType::directory;
    case S_IFREG:
      return FileResourceType::regular;
    case S_IFLNK:
      return FileResourceType::symbolicLink;
    default:
      return std::nullopt;  // devices, sockets and pipes have no entry
  }
}

// The target is the text stored in the link, neither resolved nor checked for existence, so a
// relative link stays relative.
std::string readLinkTarget(const fs::path& link) {
  std::error_code error;
  auto target = fs::read_symlink(link, error);
  if (error) throw fs::filesystem_error("cannot read the symbolic link", link, error);
  return target.string();
}

// None for an item of a type that archives hold no entry for.
std::optional<EntryAttributes> entryAttributes(const Archiver::ArchiveEntryInfo& info) {
  // Without following links, so a link is described by its own attributes and not by those of its
  // target.
  struct statx status {};
  if (::statx(AT_FDCWD, info.pathOnHost.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &status) != 0)
    throw fs::filesystem_error("cannot read the attributes", info.pathOnHost,
                               std::error_code(errno, std::generic_category()));
  const auto type = supportedType(status.stx_mode);
  if (!type) return std::nullopt;

  EntryAttributes attributes;
  attributes.type = *type;
  if (*type == FileResourceType::symbolicLink) attributes.symlinkTarget = readLinkTarget(info.pathOnHost);
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the type bits: a
  // mode of 0100644 becomes 0644.
  attributes.permissions = static_cast<std::uint16_t>(status.stx_mode & 07777);
  attributes.size = static_cast<std::int64_t>(status.stx_size);
  attributes.owner = status.stx_uid;
  attributes.group = status.stx_gid;
  // statx reports in stx_mask which fields it filled in; a birth time without its bit would be
  // meaningless.
  if (status.stx_mask & STATX_BTIME) attributes.creationDate = dateOf(status.stx_btime);
  attributes.modificationDate = dateOf(status.stx_mtime);

  // The caller's choices go on last, over the values read from the item.
  if (info.owner) attributes.owner = *info.owner;
  if (info.group) attributes.group = *info.group;
  if (info.permissions) attributes.permissions = *info.permissions;
  attributes.path = info.pathInArchive.string();
  return attributes;
}

std::string_view fileTypeName(FileResourceType type) {
  switch (type) {
    case FileResourceType::directory:
      return "directory";
    case FileResourceType::symbolicLink:
      return "symbolicLink";
    // entryAttributes() lets through directories, links and regular files only, so what arrives
    // here is a regular file.
    default:
      return "regular";
  }
}

// The canonical description the digest covers: one JSON object, keys sorted,
// no white space, a key only where the entry has a value.
std::string description(const EntryAttributes& entry) {
  // These bytes go straight into the digest: renaming a key, adding one or writing a number
  // differently changes the digest of unchanged files. Permissions go in as a plain number, so
  // 0644 appears as 420.
  JSONCoding::Json json = JSONCoding::Json::object();
  if (entry.creationDate) json["creationDate"] = entry.creationDate->secondsSinceReferenceDate;
  json["fileType"] = fileTypeName(entry.type);
  json["group"] = entry.group;
  json["modificationDate"] = entry.modificationDate.secondsSinceReferenceDate;
  json["owner"] = entry.owner;
  json["path"] = entry.path;
  json["permissions"] = entry.permissions;
  json["size"] = entry.size;
  if (entry.symlinkTarget) json["symlinkTarget"] = *entry.symlinkTarget;
  return JSONCoding::write(json, JSONCoding::WriteStyle::contentAddressed());
}

// Carries the same attributes as description(). A field added to one belongs in the other as well,
// or the digest no longer covers what the header says.
WriteEntry makeWriteEntry(const VantrelArchive::ArchiveWriter& writer, const EntryAttributes& attributes) {
  WriteEntry entry(writer);
  entry.setFileType(attributes.type);
  entry.setPermissions(attributes.permissions);
  entry.setSize(attributes.size);
  entry.setOwner(attributes.owner);
  entry.setGroup(attributes.group);
  entry.setCreationDate(attributes.creationDate);
  entry.setModificationDate(attributes.modificationDate);
  entry.setSymlinkTarget(attributes.symlinkTarget);
  entry.setPath(attributes.path);
  return entry;
}

// Streams a regular file into the open member and the digest, through one
// buffer of chunkSize bytes.
void copyContent(const fs::path& item, VantrelArchive::ArchiveWriterTransaction& transaction,
                 VantrelOCI::SHA256& hasher) {
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link since its attributes
  // were read, so the content of some other file cannot slip in under this header.
  VantrelOS::UniqueDescriptor file(::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) throw Archiver::Error::failedToCreateInputStream(item);
  std::vector<std::uint8_t> buffer(chunkSize);
  while (true) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      // A signal interrupted the read before any data came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      throw Archiver::Error::failedToReadFile(item, std::string(std::strerror(errno)));
    }
    if (count == 0) return;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(count));
    // Hash and archive get the same piece from the same read, so they agree even if the file is
    // being changed meanwhile. An empty file adds no piece and is covered by its description
    // alone.
    hasher.update(piece);
    transaction.writeChunk(piece);
  }
}

// The members the caller accepts, in archive order.
std::vector<Archiver::ArchiveEntryInfo> chooseMembers(const fs::path& source,
                                                      const Archiver::Chooser& closure) {
  std::vector<Archiver::ArchiveEntryInfo> members;
  std::error_code error;
  // is_directory and exists both follow links: a link to a directory is listed like one, and a
  // dangling link counts as missing. Any other source is offered to the caller as a single
  // candidate.
  if (!fs::is_directory(source, error)) {
    if (!fs::exists(source, error)) throw Archiver::Error::fileDoesNotExist(source);
    if (auto info = closure(source)) members.push_back(std::move(*info));
    return members;
  }

  // Linked directories are listed as links, not descended into.
  fs::recursive_directory_iterator listing(source, fs::directory_options::skip_permission_denied, error);
  if (error) throw Archiver::Error::fileDoesNotExist(source);
  std::vector<std::string> relativePaths;
  // Relative paths are what gets sorted, so the order does not depend on where the source lies:
  // /src/a/b under /src is sorted as a/b.
  for (const auto& item : listing) relativePaths.push_back(item.path().lexically_relative(source).string());
  // Byte order of UTF-8 is code-point order: a directory comes before what
  // it holds, and "a" before "a-b" before "a/b".
  std::sort(relativePaths.begin(), relativePaths.end());
  for (const auto& relative : relativePaths) {
    // The caller sees the path joined to the source again. The item read later is the pathOnHost
    // it returns, which need not be this path.
    if (auto info = closure((source / relative).lexically_normal())) members.push_back(std::move(*info));
  }
  return members;
}

// Drops a trailing slash, so "/a/b/" becomes "/a/b", while "/" stays as it is. Without this the
// parent of "/a/b/" would be "/a/b" itself, and compress() would create a directory where the
// archive file belongs.
fs::path standardised(const fs::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

VantrelOCI::SHA256Value Archiver::compress(
    const fs::path& sourceURL, const fs::path& destinationURL, bool /*followSymlinks*/,
    const VantrelArchive::ArchiveWriterConfiguration& writerConfiguration, const Chooser& closure) {
  const auto source = standardised(sourceURL);
  const auto destination = standardised(destinationURL);
  std::error_code ignored;
  // Takes away a whole directory tree as well as a file. An error is ignored here, including the
  // plain case of nothing being there.
  fs::remove_all(destination, ignored);

  VantrelOCI::SHA256 hasher;
  try {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    // The list is complete before the archive is created, so an archive written inside the source
    // directory does not become a member of itself.
    const auto members = chooseMembers(source, closure);

    VantrelArchive::ArchiveWriter writer(writerConfiguration);
    writer.open(destination);
    for (const auto& member : members) {
      const auto attributes = entryAttributes(member);
      // A device, socket or pipe that the caller accepted fails the whole run instead of being
      // left out; a caller that wants to pass over such items has to refuse them in the closure.
      if (!attributes) throw Error::failedToCreateEntry();
      hasher.update(description(*attributes));

      // One transaction per member: header first, then the content if there is any, then finish()
      // before the next member begins.
      const auto transaction = writer.makeTransactionWriter();
      transaction->writeHeader(makeWriteEntry(writer, *attributes));
      if (attributes->type == FileResourceType::regular) copyContent(member.pathOnHost, *transaction, hasher);
      transaction->finish();
    }
    // Inside the try block, so a failure while ending the archive also removes the file.
    writer.finishEncoding();
  } catch (...) {
    // The writer was destroyed when the exception left the try block, so it is gone by the time
    // its file is removed. An error here is ignored in order to pass on the first one.
    fs::remove(destination, ignored);
    throw;
  }
  return hasher.finalize();
}

}  // namespace ContainerAPIClient
