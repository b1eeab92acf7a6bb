/*
 * Keeps blobs as files named by digest and takes new ones in through session directories. A
 * session is registered under a random id, filled by the caller, and then taken out of the map
 * exactly once, by completion or by cancelling. Completion verifies the files without the store
 * lock, then renames them into the blob directory under it. Both kinds of deletion end in
 * deleteFiles, which holds the same lock. A separate mutex guards the session map alone, so
 * opening a session does not wait for a running move or deletion.
 */
#include "VantrelOCI/Content/LocalContentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <vector>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Content/LocalContent.h"
#include "VantrelOCI/Digest.h"

namespace VantrelOCI {

namespace fs = std::filesystem;

namespace {

// The entries of a directory, not recursive, hidden ones included.
std::vector<fs::path> listDirectory(const fs::path& directory) {
  // The listing is complete before it is returned, so callers can rename or delete entries without
  // disturbing an iteration in progress.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
  return entries;
}

// A session file may enter the store only as a regular file named by the
// SHA-256 of its bytes: the names in R/blobs/sha256 are what readers trust.
void verifySessionEntry(const fs::path& entry) {
  const std::string name = entry.filename().string();
  // symlink_status looks at the link itself, where status would report on its target.
  if (fs::is_symlink(fs::symlink_status(entry)))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "refusing to ingest symlink at " + entry.string());
  // The colon test refuses a name with an algorithm prefix even where isValid accepts it, since
  // blobs are stored under the bare hex digits.
  if (!ParsedDigest::isValid(name) || name.find(':') != std::string::npos)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "refusing to ingest file not named by a digest at " + entry.string());
  std::unique_ptr<LocalContent> content;
  try {
    content = std::make_unique<LocalContent>(entry);
  } catch (const VantrelError&) {
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "refusing to ingest non-regular file at " + entry.string());
  }
  // This reads the whole file, so its cost grows with the size of the blob.
  if (ParsedDigest(content->digest()).encoded() != name)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "content at " + entry.string() + " does not match its digest name");
}

}  // namespace

// basePath_ is declared before the other two paths and so is initialised first; they are built
// from it, not from the moved-from parameter.
LocalContentStore::LocalContentStore(fs::path path)
    : basePath_(std::move(path)), ingestPath_(basePath_ / "ingest"), blobPath_(basePath_ / "blobs/sha256") {
  fs::create_directories(ingestPath_);
  fs::create_directories(blobPath_);
}

std::unique_ptr<Content> LocalContentStore::get(const std::string& digest) {
  const fs::path file = ParsedDigest::parsingPathComponent(digest).path(blobPath_);
  try {
    return std::make_unique<LocalContent>(file);
  } catch (const VantrelError& error) {
    // LocalContent reports every failed open as notFound, so a link or an unreadable file also
    // counts as not stored. A directory of that name opens but is not a regular file, and that
    // error passes out.
    if (error.isCode(VantrelError::Code::notFound)) return nullptr;
    throw;
  }
}

ContentStore::Deleted LocalContentStore::deleteDigests(const std::vector<std::string>& digests) {
  // Every digest is turned into a path before the first removal, so an error in one of them leaves
  // the store untouched.
  std::vector<fs::path> files;
  files.reserve(digests.size());
  for (const auto& digest : digests)
    files.push_back(ParsedDigest::parsingPathComponent(digest).path(blobPath_));
  return deleteFiles(files);
}

ContentStore::Deleted LocalContentStore::deleteKeeping(const std::vector<std::string>& keep) {
  // The listing is taken before the lock, so a blob moved in after it is not among the targets and
  // survives.
  const auto entries = listDirectory(blobPath_);
  std::set<std::string> kept;
  // Valid digests are reduced to the form used as file names; other text is compared as it stands.
  // With an empty list every listed blob becomes a target.
  for (const auto& entry : keep)
    kept.insert(ParsedDigest::isValid(entry) ? validatedDigestEncoding(entry) : entry);
  std::vector<fs::path> targets;
  for (const auto& entry : entries)
    if (!kept.contains(entry.filename().string())) targets.push_back(entry);
  return deleteFiles(targets);
}

ContentStore::Deleted LocalContentStore::deleteFiles(const std::vector<fs::path>& files) {
  AsyncStore<Deleted> holder;
  lock_.withLock([&](VantrelExtras::AsyncLock::Context) {
    Deleted deleted;
    for (const auto& file : files) {
      std::unique_ptr<LocalContent> content;
      try {
        // A digest given twice fails to open the second time, so its name and bytes are counted
        // once.
        content = std::make_unique<LocalContent>(file);
      } catch (const VantrelError&) {
        continue;  // missing, a link, a directory: not a blob to delete
      }
      // The size is added before the file goes. It is the file's length, not the disk space that
      // totalAllocatedSize counts.
      deleted.bytes += content->size();
      fs::remove(file);
      deleted.names.push_back(file.filename().string());
    }
    holder.set(std::move(deleted));
  });
  return holder.get().value_or(Deleted{});
}

std::vector<std::string> LocalContentStore::ingest(const IngestBody& body) {
  const IngestSession session = newIngestSession();
  try {
    body(session.ingestDir);
  } catch (...) {
    cancelIngestSession(session.id);
    throw;
  }
  // Outside the try, because completion takes the session out of the map itself; if it fails, the
  // directory goes without a cancel.
  return completeIngestSession(session.id);
}

ContentStore::IngestSession LocalContentStore::newIngestSession() {
  const std::string id = VantrelExtras::randomUUIDText();
  VantrelOS::OwnedDirectory directory(ingestPath_, id);
  // The path is copied now because the directory object is moved into the map below.
  const fs::path path = directory.path();
  std::lock_guard guard(sessionsMutex_);
  activeIngestSessions_.emplace(id, std::move(directory));
  return {id, path};
}

std::optional<VantrelOS::OwnedDirectory> LocalContentStore::takeSession(const std::string& id) {
  std::lock_guard guard(sessionsMutex_);
  // Lookup and removal happen under one lock, so of two callers with the same id one gets the
  // directory and the other gets none.
  auto node = activeIngestSessions_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::string> LocalContentStore::completeIngestSession(const std::string& id) {
  // The directory goes, with whatever is left in it, when this returns.
  const auto session = takeSession(id);
  // This also meets an id that was already completed or cancelled.
  if (!session) throw VantrelError(VantrelError::Code::internalError, "invalid session id " + id);
  const fs::path& directory = session->path();

  // One listing serves both the checks and the moves. A file added to the session later is not
  // moved in and disappears with the directory.
  const auto entries = listDirectory(directory);
  // Checked before the lock: hashing a large layer must not hold up other
  // sessions and deletions.
  for (const auto& entry : entries) verifySessionEntry(entry);

  return lock_.withLock([&](VantrelExtras::AsyncLock::Context) {
    std::vector<std::string> moved;
    std::vector<std::string> names;
    try {
      for (const auto& entry : entries) {
        // Time has passed since the first check, through hashing and waiting for the lock, so
        // links are ruled out again just before the move.
        if (fs::is_symlink(fs::symlink_status(entry)))
          throw VantrelError(VantrelError::Code::invalidArgument,
                             "refusing to ingest symlink at " + entry.string());
        const std::string name = entry.filename().string();
        // A blob already stored stays as it is; the session's copy goes
        // away with the session directory.
        if (renameNoReplace(entry, blobPath_ / name)) moved.push_back(name);
        // The result names every file of the session, while moved holds only those new to the
        // store. If A is already stored and B is not, names is A and B but moved is B alone.
        names.push_back(name);
      }
    } catch (...) {
      // Only blobs this session added are taken back; those stored earlier stay. The lock is still
      // held, so no other session can have relied on finding them present during its own move.
      for (const auto& name : moved) ::unlink((blobPath_ / name).c_str());
      throw;
    }
    return names;
  });
}

void LocalContentStore::cancelIngestSession(const std::string& id) {
  // The returned directory object is dropped at once, which removes the directory. An unknown id
  // does nothing.
  takeSession(id);
}

std::uint64_t LocalContentStore::totalAllocatedSize() {
  std::error_code error;
  fs::directory_iterator root(basePath_, error);
  if (error)
    throw VantrelError(VantrelError::Code::internalError,
                       "failed to enumerate content store at " + basePath_.string());
  // Hidden entries are left out and hidden directories not entered. An entry
  // that cannot be read, a directory that cannot be listed included, is
  // passed over; the walk goes on with the rest.
  std::uint64_t total = 0;
  // An explicit stack replaces recursion: the last listing is the one being walked, and its
  // parents wait below it.
  std::vector<fs::directory_iterator> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    fs::directory_iterator& listing = pending.back();
    if (listing == fs::directory_iterator()) {
      pending.pop_back();
      continue;
    }
    // The path is copied before the iterator advances, since advancing replaces the entry it
    // refers to.
    const fs::path path = listing->path();
    listing.increment(error);
    // A listing that fails midway is set to the end state, so the next round drops it and its
    // parent continues.
    if (error) listing = fs::directory_iterator();
    if (path.filename().string().starts_with(".")) continue;
    struct stat status {};
    // lstat does not follow links, so a link is neither counted nor entered.
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISREG(status.st_mode)) {
      // st_blocks counts units of 512 bytes whatever the file system's block size: a 10-byte file
      // occupying 8 units adds 4096.
      total += static_cast<std::uint64_t>(status.st_blocks) * 512;
    } else if (S_ISDIR(status.st_mode)) {
      fs::directory_iterator below(path, error);
      // Adding to the vector may move its elements and leave the listing reference dangling, so it
      // must not be used after this.
      if (!error) pending.push_back(std::move(below));
    }
  }
  return total;
}

}  // namespace VantrelOCI
