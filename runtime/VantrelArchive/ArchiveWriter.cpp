/*
 * Streams members into a libarchive write handle held in one shared state object, which the writer
 * and its transactions have in common. Each member goes out as a header, then its data, then an
 * end-of-entry call, and a failed header or data write is thrown as an ArchiveError. The tree
 * functions list paths first, then turn each lstat result into an entry and copy file contents
 * through a buffer. An output must be opened before the first header, and finishEncoding ends the
 * sequence: the handle is then null, and later writes through the writer or a transaction throw.
 */
#include "VantrelArchive/ArchiveWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "VantrelExtras/ByteUnits.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelArchive {

namespace fs = std::filesystem;

namespace detail {

// Owns the libarchive handle. The last shared_ptr to go, the writer's or a transaction's, runs the
// destructor, so an outstanding transaction can outlive its writer.
struct WriterState {
  ::archive* handle = nullptr;

  WriterState() = default;
  ~WriterState() {
    // Reached with a handle only when finishEncoding was not called. The result is dropped here,
    // so a caller that must know whether the archive was completed has to call finishEncoding.
    if (handle != nullptr) archive_write_free(handle);
  }
  // A copy would hold the same raw handle and free it a second time.
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;
};

}  // namespace detail

namespace {

constexpr std::size_t kFileBuffer = VantrelExtras::mib(4);

::archive* requireHandle(const std::shared_ptr<detail::WriterState>& state) {
  // The state pointer is null in a moved-from writer; the handle inside is null after
  // finishEncoding.
  if (!state || state->handle == nullptr) throw ArchiveError::noUnderlyingArchive();
  return state->handle;
}

// libarchive's explanation when it has one, the bare classification otherwise.
[[noreturn]] void throwFailure(::archive* handle, const ArchiveError& source) {
  const char* text = archive_error_string(handle);
  if (text != nullptr) throw LibArchiveError(source, text);
  throw source;
}

void writeHeader(::archive* handle, const WriteEntry& entry) {
  const int result = archive_write_header(handle, entry.underlying());
  // ARCHIVE_WARN counts as failure too, since anything other than ARCHIVE_OK throws.
  if (result != ARCHIVE_OK) throwFailure(handle, ArchiveError::unableToWriteEntryHeader(result));
}

void writeData(::archive* handle, const std::uint8_t* bytes, std::size_t count) {
  // An empty vector or span may have a null data pointer; it means nothing to write, not an error.
  if (bytes == nullptr) return;
  std::size_t written = 0;
  while (written < count) {
    const la_ssize_t result = archive_write_data(handle, bytes + written, count - written);
    // Libarchive may accept fewer bytes than offered, so the loop goes on from the offset reached.
    // Zero has to throw like a negative result, or the loop would never advance.
    if (result < 1) throw ArchiveError::unableToWriteData(result);
    written += static_cast<std::size_t>(result);
  }
}

std::string errorName(int code, const char* fallback) {
  // A glibc extension giving the symbolic name, such as "ENOENT"; it returns null for a number it
  // does not know, and the fallback is used.
  const char* name = ::strerrorname_np(code);
  return name != nullptr ? name : fallback;
}

fs::path normalised(const fs::path& path) {
  auto normal = path.lexically_normal();
  // A trailing slash leaves an empty last component, which would break the comparison in isUnder:
  // "/a/b/" becomes "/a/b". The root "/" has no relative part and stays as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Relative paths are taken from the working directory at once, so that
// "." and "sub" compare with the targets of links and with each other.
fs::path absolutePath(const fs::path& path) {
  // An empty path is passed through unchanged; archiveDirectory then fails on it in lstat with
  // failedToCreateArchive.
  return path.empty() ? path : fs::absolute(path);
}

// True when `path` begins, component by component, with `base` (both normalised).
bool isUnder(const fs::path& path, const fs::path& base) {
  // Comparing components rather than characters keeps "/data2" from passing as a path under
  // "/data". A path equal to the base counts as under it.
  auto pathElement = path.begin();
  for (const auto& baseElement : base) {
    if (pathElement == path.end() || *pathElement != baseElement) return false;
    ++pathElement;
  }
  return true;
}

// Drops the nanoseconds: 1700000000.9 is stored as 1700000000.
JSONCoding::Date wholeSeconds(const timespec& time) {
  return JSONCoding::Date::fromUnixSeconds(static_cast<double>(time.tv_sec));
}

struct stat lstatOrThrow(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Saved at once, because building the message may allocate and change errno.
    const int code = errno;
    throw ArchiveError::failedToCreateArchive("lstat failed for '" + path.string() +
                                              "': " + std::generic_category().message(code));
  }
  return status;
}

void fillFromStatus(WriteEntry& entry, const struct stat& status) {
  // struct stat has no birth time; st_ctim is the time of the inode's last status change.
  entry.setCreationDate(wholeSeconds(status.st_ctim));
  entry.setContentAccessDate(wholeSeconds(status.st_atim));
  entry.setModificationDate(wholeSeconds(status.st_mtim));
  entry.setGroup(status.st_gid);
  entry.setOwner(status.st_uid);
  // The mask strips the file type bits and keeps set-id and sticky bits: 0100644 becomes 0644,
  // 0104755 becomes 04755.
  entry.setPermissions(static_cast<std::uint16_t>(status.st_mode & 07777));
}

// Archives one path relative to `base`; devices, pipes, sockets and links
// that lead out of `base` are passed over.
class TreeArchiver {
 public:
  TreeArchiver(::archive* handle, fs::path base) : handle_(handle), base_(std::move(base)) {}

  void archiveRelative(const fs::path& relative) {
    // "." stands for the base itself and is not appended, because a path ending in "/." would make
    // lstat follow a link.
    const fs::path full = relative == "." ? base_ : base_ / relative;
    const struct stat status = lstatOrThrow(full);
    FileResourceType type;
    if (S_ISREG(status.st_mode)) {
      type = FileResourceType::regular;
    } else if (S_ISDIR(status.st_mode)) {
      type = FileResourceType::directory;
    } else if (S_ISLNK(status.st_mode)) {
      type = FileResourceType::symbolicLink;
    } else {
      return;
    }

    WriteEntry entry;
    if (type == FileResourceType::symbolicLink) {
      const fs::path target = fs::read_symlink(full);
      // An absolute target is judged as if it were relative to the link.
      const fs::path resolved = normalised(full.parent_path() / target.relative_path());
      // The test is purely lexical. With base "/t" and link "/t/a/l", target "../x" resolves to
      // "/t/x" and is kept, while "../../x" resolves to "/x" and is skipped. The base is
      // normalised here because archiveDirectory passes it only made absolute.
      if (!isUnder(resolved, normalised(base_))) return;
      entry.setSymlinkTarget(target.string());
    }
    entry.setPath(relative.string());
    // lstat reports a link's target length and a directory's own size, but neither has data in the
    // archive, so both are declared as 0.
    entry.setSize(type == FileResourceType::regular ? status.st_size : 0);
    entry.setFileType(type);
    fillFromStatus(entry, status);

    if (type != FileResourceType::regular) {
      writeHeader(handle_, entry);
      archive_write_finish_entry(handle_);
      return;
    }

    // Opened before the header is written, so a file that cannot be read throws without leaving a
    // header that has no data.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      throw ArchiveError::failedToCreateArchive("cannot open file " + full.string() +
                                                " for reading: " + errorName(errno, "EINVAL"));
    }
    const VantrelOS::UniqueDescriptor file(fd);
    writeHeader(handle_, entry);
    if (buffer_.empty()) buffer_.resize(kFileBuffer);
    while (true) {
      const ssize_t count = ::read(fd, buffer_.data(), buffer_.size());
      if (count < 0) {
        // A signal interrupted the read before any data arrived; nothing was lost, so it is simply
        // repeated.
        if (errno == EINTR) continue;
        throw ArchiveError::failedToCreateArchive("failed to read from file " + full.string() + ": " +
                                                  errorName(errno, "EIO"));
      }
      if (count == 0) break;
      writeData(handle_, buffer_.data(), static_cast<std::size_t>(count));
    }
    archive_write_finish_entry(handle_);
  }

 private:
  ::archive* handle_;
  fs::path base_;
  // Allocated at the first regular file and reused for the later ones.
  std::vector<std::uint8_t> buffer_;
};

// Relative paths below a directory, each directory before its contents;
// symbolic links to directories are listed but not entered.
std::vector<fs::path> enumerateBelow(const fs::path& directory) {
  std::error_code error;
  fs::recursive_directory_iterator walk(directory, error);
  // Whatever stopped the walk from starting is reported as ENOTDIR. An error further down throws
  // filesystem_error from the loop's own increment.
  if (error) throw std::system_error(ENOTDIR, std::generic_category());
  std::vector<fs::path> paths;
  for (const auto& item : walk) paths.push_back(item.path().lexically_relative(directory));
  return paths;
}

}  // namespace

void ArchiveWriterTransaction::writeHeader(const WriteEntry& entry) {
  // Qualified because the member function of the same name hides the free one.
  VantrelArchive::writeHeader(requireHandle(writer_), entry);
}

void ArchiveWriterTransaction::writeChunk(std::span<const std::uint8_t> data) {
  writeData(requireHandle(writer_), data.data(), data.size());
}

void ArchiveWriterTransaction::finish() {
  archive_write_finish_entry(requireHandle(writer_));
}

ArchiveWriter::ArchiveWriter(const ArchiveWriterConfiguration& configuration) {
  selectLocale(configuration.locales);
  state_ = std::make_shared<detail::WriterState>();
  state_->handle = archive_write_new();
  if (state_->handle == nullptr) throw ArchiveError::unableToCreateArchive();
  int result = archive_write_set_format(state_->handle, libarchiveCode(configuration.format));
  if (result != ARCHIVE_OK) throw ArchiveError::unableToSetFormat(result, configuration.format);
  result = archive_write_add_filter(state_->handle, libarchiveCode(configuration.filter));
  if (result != ARCHIVE_OK) throw ArchiveError::unableToAddFilter(result, configuration.filter);
  // Comes last because options go to the format and filter already registered on the handle. If
  // any step throws, the state_ member is destroyed and frees the handle.
  setOptions(configuration.options);
}

ArchiveWriter::ArchiveWriter(Format format, Filter filter, const std::vector<Options>& options,
                             const std::vector<std::string>& locales, const fs::path& file)
    : ArchiveWriter(ArchiveWriterConfiguration{format, filter, options, locales}) {
  open(file);
}

ArchiveWriter::~ArchiveWriter() = default;

::archive* ArchiveWriter::underlying() const {
  return state_ ? state_->handle : nullptr;
}

void ArchiveWriter::open(const fs::path& file) {
  ::archive* handle = requireHandle(state_);
  const int result = archive_write_open_filename(handle, file.c_str());
  if (result != ARCHIVE_OK) throwFailure(handle, ArchiveError::unableToOpenArchive(result));
}

void ArchiveWriter::open(int fileDescriptor) {
  ::archive* handle = requireHandle(state_);
  const int result = archive_write_open_fd(handle, fileDescriptor);
  if (result != ARCHIVE_OK) throwFailure(handle, ArchiveError::unableToOpenArchive(result));
}

void ArchiveWriter::setOptions(const std::vector<Options>& options) {
  ::archive* handle = requireHandle(state_);
  for (const auto& option : options) {
    // The null module name offers the option to every registered module. The first refusal throws,
    // leaving earlier options in force.
    const int result =
        archive_write_set_option(handle, nullptr, option.optionName().c_str(), option.value().c_str());
    if (result != ARCHIVE_OK) throwFailure(handle, ArchiveError::unableToSetOption(result));
  }
}

// The entry must already carry the size of its data; neither overload sets it from the buffer.
void ArchiveWriter::writeEntry(const WriteEntry& entry, const std::vector<std::uint8_t>& data) {
  ::archive* handle = requireHandle(state_);
  writeHeader(handle, entry);
  if (!data.empty()) writeData(handle, data.data(), data.size());
  archive_write_finish_entry(handle);
}

void ArchiveWriter::writeEntry(const WriteEntry& entry, std::optional<std::span<const std::uint8_t>> data) {
  ::archive* handle = requireHandle(state_);
  writeHeader(handle, entry);
  if (data) writeData(handle, data->data(), data->size());
  archive_write_finish_entry(handle);
}

std::shared_ptr<ArchiveWriterTransaction> ArchiveWriter::makeTransactionWriter() const {
  // The transaction writes to the same handle, so no other member may be started until its
  // finish().
  return std::make_shared<ArchiveWriterTransaction>(state_);
}

void ArchiveWriter::archiveDirectory(const fs::path& directory) {
  ::archive* handle = requireHandle(state_);
  const fs::path top = absolutePath(directory);
  const struct stat status = lstatOrThrow(top);
  // Both lstat and the full listing precede the first header, so a missing directory or a failed
  // walk throws with nothing of this tree written.
  const auto paths = enumerateBelow(top);

  WriteEntry root;
  root.setPath("./");
  root.setSize(0);
  root.setFileType(FileResourceType::directory);
  fillFromStatus(root, status);
  writeHeader(handle, root);
  archive_write_finish_entry(handle);

  TreeArchiver archiver(handle, top);
  for (const auto& relative : paths) archiver.archiveRelative(relative);
}

void ArchiveWriter::archive(const std::vector<fs::path>& paths, const fs::path& base) {
  ::archive* handle = requireHandle(state_);
  const fs::path normalBase = normalised(absolutePath(base));
  TreeArchiver archiver(handle, normalBase);
  for (const auto& path : paths) {
    // Normalised first, so that "base/../elsewhere" is not taken for a path under base.
    const fs::path normalPath = normalised(absolutePath(path));
    // Checked path by path, so members from earlier paths are already written when a later one
    // throws.
    if (!isUnder(normalPath, normalBase)) {
      throw ArchiveError::failedToCreateArchive("'" + path.string() + "' is not under '" +
                                                normalBase.string() + "'");
    }
    // With base "/srv/data", the path "/srv/data/logs" gives "logs" and its children "logs/a.txt";
    // the base itself gives ".", which is not prefixed to its children. Overlapping paths are not
    // merged: "logs" and "logs/a.txt" together store the file twice.
    const fs::path relative = normalPath.lexically_relative(normalBase);
    std::error_code ignored;
    // A missing path also answers false here; archiveRelative then reports it through lstat.
    if (!fs::is_directory(path, ignored)) {
      archiver.archiveRelative(relative);
      continue;
    }
    const auto below = enumerateBelow(path);
    archiver.archiveRelative(relative);
    for (const auto& child : below) archiver.archiveRelative(relative == "." ? child : relative / child);
  }
}

void ArchiveWriter::finishEncoding() {
  if (!state_ || state_->handle == nullptr) return;
  ::archive* handle = state_->handle;
  // Cleared before the free, so that a throw below cannot lead the destructor to free the handle
  // again.
  state_->handle = nullptr;
  const int result = archive_write_free(handle);
  if (result != ARCHIVE_OK) throw ArchiveError::unableToCloseArchive(result);
}

}  // namespace VantrelArchive
