/*
 * Fetches the build context through the client as a tar stream and unpacks it into a directory.
 * fetchContext sends one transfer request, appends the answers to an archive file beside the
 * target directory, and starts unpacking only after an answer was marked complete. unpack then
 * copies member by member from a libarchive reader to a disk writer, rewriting the names so that
 * they lie under the directory. Failures leave as exceptions, possibly with a partly filled
 * directory, so the caller has to clean up.
 */
#include "builder-shim/ContextFetch.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "VantrelOS/UniqueDescriptor.h"

namespace buildershim {

namespace fs = std::filesystem;

namespace {

// A context larger than this is refused: the builder's disk is no bigger.
constexpr std::uint64_t maximumContextSize = 16ull << 30;

// A write may take fewer bytes than offered, so the loop goes on from where the last one stopped;
// an interrupted call is simply repeated.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(std::string("cannot keep the build context: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Names are joined to the context directory, so an absolute one must not
// pass; ".." is refused again when the member is written.
bool relativeName(const char* name) {
  return name[0] != '/';
}

void unpack(const fs::path& archivePath, const fs::path& directory) {
  using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
  using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
  Reader reader(archive_read_new(), archive_read_free);
  Writer writer(archive_write_disk_new(), archive_write_free);
  archive_read_support_format_tar(reader.get());
  // A file of zero bytes matches no tar header; this lets it pass as an archive without members.
  archive_read_support_format_empty(reader.get());
  // Members keep their times and permissions; ".." and paths through links
  // are refused, so nothing lands outside the context.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    throw std::runtime_error(std::string("cannot read the build context: ") +
                             archive_error_string(reader.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's status codes are negative and fall as severity rises, so this stops at failures
    // and lets mere warnings through. The checks below compare in the same way.
    if (status < ARCHIVE_WARN)
      throw std::runtime_error(std::string("cannot read the build context: ") +
                               archive_error_string(reader.get()));
    const char* name = archive_entry_pathname(entry);
    if (!name) continue;
    // A hard link's target is a path as well and gets joined to the directory further down, so it
    // has to meet the same condition as the member's name.
    if (!relativeName(name) ||
        (archive_entry_hardlink(entry) && !relativeName(archive_entry_hardlink(entry))))
      throw std::runtime_error(std::string("the build context names a path outside it: ") + name);
    archive_entry_set_pathname(entry, (directory / name).c_str());
    // Hard link targets name other members of the archive, so they need the same prefix as those
    // members; otherwise they would be looked up relative to the working directory.
    if (const char* hardlink = archive_entry_hardlink(entry))
      archive_entry_set_hardlink(entry, (directory / hardlink).c_str());
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("cannot unpack ") + name +
                               " of the build context: " + archive_error_string(writer.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN)
        throw std::runtime_error(std::string("cannot read the build context: ") +
                                 archive_error_string(reader.get()));
      // Each block goes to its own offset, which keeps the holes of a sparse member in place.
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        throw std::runtime_error(std::string("cannot unpack ") + name +
                                 " of the build context: " + archive_error_string(writer.get()));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("cannot unpack ") + name +
                               " of the build context: " + archive_error_string(writer.get()));
  }
  // Closing applies the directory times and permissions that libarchive holds back, since writing
  // further members into a directory would change its times again.
  archive_write_close(writer.get());
}

}  // namespace

void fetchContext(ClientExchange& client, const fs::path& directory) {
  fs::create_directories(directory);
  // For a directory "context" the archive is "context.tar" next to it, so it does not become part
  // of the context it carries.
  const fs::path archivePath = directory.parent_path() / (directory.filename().string() + ".tar");
  VantrelOS::UniqueDescriptor file(
      ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid())
    throw std::runtime_error(std::string("cannot keep the build context: ") + std::strerror(errno));

  proto::BuildTransfer question;
  question.set_id(client.nextTransferID());
  question.set_direction(proto::INTO);
  question.set_source("");
  auto& metadata = *question.mutable_metadata();
  metadata["stage"] = "fssync";
  metadata["method"] = "Walk";
  metadata["mode"] = "tar";
  // "." selects every entry of the context; the ignore file is the
  // Dockerfile builder's to apply.
  metadata["followpaths"] = ".";

  // The "hash" the client announces is its own digest of the members, not
  // of the archive's bytes; the stream itself arrives intact or not at all.
  std::uint64_t received = 0;
  bool ended = false;
  client.askForSeveral(std::move(question), [&](proto::BuildTransfer& answer) {
    received += answer.data().size();
    // Checked before the write, so the file on disk does not grow past the limit.
    if (received > maximumContextSize) throw std::runtime_error("the build context is larger than 16 GiB");
    writeAll(file.get(), answer.data());
    // The completing answer may carry data too, which is why its bytes are written before the flag
    // is looked at. The handler returns false from then on.
    ended = answer.complete();
    return !ended;
  });
  // The descriptor is closed before unpack opens the same file by its path.
  file.reset();
  if (!ended) throw std::runtime_error("the build context did not arrive whole");
  unpack(archivePath, directory);
  // The context is already unpacked, so a failed removal of the archive is no reason to fail the
  // build.
  std::error_code ignored;
  fs::remove(archivePath, ignored);
}

}  // namespace buildershim
