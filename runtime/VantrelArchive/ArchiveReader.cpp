/*
 * Opens archives through libarchive and iterates, searches or extracts their members. The
 * constructors prepare a ReaderState from a descriptor, stream, file or in-memory bundle, and zstd
 * files are first decompressed to a temporary copy. The state's single libarchive handle moves
 * forward only, so the iterators, extractFile and extractContents all advance the same position.
 * Each member starts with readNextHeader, and its data must be read before the next header is
 * requested. extractContents hands members to Extractor, which places them relative to an open
 * root descriptor.
 */
#include "VantrelArchive/ArchiveReader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "VantrelArchive/CArchive/zstd_decompress_fd.h"
#include "VantrelArchive/TemporaryDirectory.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelOS/FileDescriptorOps.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelArchive {

namespace fs = std::filesystem;
using VantrelOS::FileDescriptorOps;

namespace detail {

// Holds what must live as long as the libarchive handle. A constructor that throws after creating
// it still releases everything stored so far.
struct ReaderState {
  archive* handle = nullptr;
  // archive_read_open_fd does not take over the descriptor, so it is kept open here and closed by
  // the destructor.
  std::optional<VantrelOS::FileHandle> fileHandle;
  // Cleaning up removes the whole directory around this file, so it must name a copy in a
  // directory of its own.
  std::optional<fs::path> tempDecompressedFile;
  // A stream the reader pulls its bytes from, and the buffer it fills.
  std::shared_ptr<ReadableStream> stream;
  // libarchive receives a pointer into this buffer, so it must not be resized once the archive is
  // open.
  std::vector<std::uint8_t> streamBuffer;
  // Set at the end of the archive: libarchive must not be asked again then.
  bool atEnd = false;

  ReaderState() : handle(archive_read_new()) {
    if (handle == nullptr) throw std::bad_alloc();
  }
  ~ReaderState() {
    // Freed first, while the descriptor, stream and buffer it reads through still exist.
    archive_read_free(handle);
    if (fileHandle) {
      // An exception leaving a destructor would end the program, so a failed close is dropped.
      try {
        fileHandle->close();
      } catch (const std::exception&) {
      }
    }
    if (tempDecompressedFile) ArchiveReader::cleanUpDecompressedZstd(*tempDecompressedFile);
  }
  // A copy would free the same handle twice.
  ReaderState(const ReaderState&) = delete;
  ReaderState& operator=(const ReaderState&) = delete;
};

}  // namespace detail

namespace {

constexpr int kBlockSize = 4096;
constexpr std::size_t kIterationChunk = 4096;
constexpr std::size_t kExtractionBuffer = VantrelExtras::mib(4);
// What one read of a stream asks for.
constexpr std::size_t kStreamChunk = VantrelExtras::mib(1);

int openForReading(const fs::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) VantrelOS::throwPOSIXError();
  return fd;
}

// archive_error_string returns null when no error text was recorded, and building a std::string
// from null is undefined.
std::string libarchiveText(archive* handle, const char* fallback) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// Reads the next header into `entry`; false at the end of the archive. A
// failure confined to one member still yields that member, but an archive
// that breaks off is reported rather than taken for a complete one, and so
// is a damaged header: libarchive would skip ahead to the next header it can
// read, silently leaving out the member (or several) in between.
bool readNextHeader(detail::ReaderState& state, WriteEntry& entry) {
  if (state.atEnd) return false;
  const int result = archive_read_next_header2(state.handle, entry.underlying());
  if (result == ARCHIVE_EOF) {
    state.atEnd = true;
    return false;
  }
  if (result == ARCHIVE_FATAL || result == ARCHIVE_RETRY)
    throw ArchiveError::failedToExtractArchive(libarchiveText(state.handle, "unreadable archive header"));
  return true;
}

std::string memberPath(const WriteEntry& entry) {
  return entry.path().value_or("");
}

// A known size below 4096 becomes the chunk size, so a 100-byte member is read in one pass of 100
// and a second that returns 0. A member of 10000 bytes arrives as 4096, 4096 and 1808. An unknown
// or negative size falls back to 4096.
std::vector<std::uint8_t> readWholeData(archive* handle, const WriteEntry& entry) {
  std::size_t chunk = kIterationChunk;
  if (auto size = entry.size(); size && *size >= 0 && static_cast<std::size_t>(*size) < kIterationChunk)
    chunk = static_cast<std::size_t>(*size);
  std::vector<std::uint8_t> data;
  while (true) {
    const std::size_t filled = data.size();
    data.resize(filled + chunk);
    const la_ssize_t count = archive_read_data(handle, data.data() + filled, chunk);
    if (count <= 0) {
      // Removes the zero bytes that resize added for a read that delivered nothing.
      data.resize(filled);
      if (count < 0)
        throw ArchiveError::failedToExtractArchive("failed to read data for: " + memberPath(entry));
      return data;
    }
    data.resize(filled + static_cast<std::size_t>(count));
  }
}

void openHandle(detail::ReaderState& state, Format format, Filter filter, VantrelOS::FileHandle fileHandle) {
  // Stored before anything can fail, so the state's destructor closes it on each error path below.
  state.fileHandle = std::move(fileHandle);
  if (archive_read_set_format(state.handle, libarchiveCode(format)) != ARCHIVE_OK)
    throw ArchiveError::unableToSetFormat(libarchiveCode(format), format);
  if (archive_read_append_filter(state.handle, libarchiveCode(filter)) != ARCHIVE_OK)
    throw ArchiveError::unableToAddFilter(libarchiveCode(filter), filter);
  const int result = archive_read_open_fd(state.handle, state.fileHandle->fileDescriptor(), kBlockSize);
  if (result != ARCHIVE_OK) throw ArchiveError::unableToOpenArchive(result);
}

// libarchive's read callback over the reader's stream.
la_ssize_t readFromStream(archive* handle, void* data, const void** buffer) {
  auto& state = *static_cast<detail::ReaderState*>(data);
  const ssize_t count = state.stream->read(state.streamBuffer.data(), state.streamBuffer.size());
  if (count < 0) {
    // Records a text that archive_error_string can return later, for example to readNextHeader.
    archive_set_error(handle, EIO, "the archive's stream failed");
    return ARCHIVE_FATAL;
  }
  *buffer = state.streamBuffer.data();
  // A count of 0 tells libarchive that the input has ended.
  return count;
}

// The member path split at "/", empty pieces dropped ("/etc//x/" gives etc, x).
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    // When no slash is left, end is the path's size and start becomes one more, which ends the
    // loop. An empty path makes one pass and adds nothing.
    start = end + 1;
  }
  return components;
}

// Joins the first count pieces: etc, app, x with a count of 2 gives "etc/app", and a count of 0
// gives an empty path.
fs::path joined(const std::vector<std::string>& components, std::size_t count) {
  fs::path result;
  for (std::size_t i = 0; i < count; ++i) result /= components[i];
  return result;
}

// Sets the exact permission bits, since the mode given to openat is reduced by the umask. The mask
// keeps the nine rwx bits, so 04755 becomes 0755. Failures are ignored, so a process that may not
// change owners can still extract; ownership is set only when both ids are known.
void applyOwnershipAndMode(int fd, const WriteEntry& entry) {
  (void)::fchmod(fd, entry.permissions() & 0777);
  const auto owner = entry.owner();
  const auto group = entry.group();
  if (owner && group) (void)::fchown(fd, *owner, *group);
}

// Places single members below a root descriptor that it borrows and does not close. The copy
// buffer is shared by the files of one extraction.
class Extractor {
 public:
  explicit Extractor(int root) : root_(root) {}

  // True when the member was placed below the root, false when refused.
  bool extract(const std::string& path, const WriteEntry& entry, ArchiveEntryReader& data) {
    // Empty pieces are gone, so "/etc/x" lands at etc/x below the root, and a path of slashes
    // alone has no components and is refused.
    const auto components = pathComponents(path);
    if (components.empty()) return false;
    // A last component of ".." would name the parent of a directory.
    if (components.back() == "..") return false;
    try {
      switch (entry.fileType()) {
        case FileResourceType::regular:
          inParent(components, [&](int parent) { writeFile(parent, components.back(), path, entry, data); });
          return true;
        case FileResourceType::directory:
          FileDescriptorOps::mkdir(root_, joined(components, components.size()), std::nullopt, true,
                                   [&](int directory) { applyOwnershipAndMode(directory, entry); });
          return true;
        case FileResourceType::symbolicLink: {
          // An empty target names nothing a link could point to.
          const auto target = entry.symlinkTarget();
          if (!target || target->empty()) return false;
          inParent(components, [&](int parent) { makeSymlink(parent, components.back(), path, *target); });
          return true;
        }
        // Other member types are refused, which puts their path in the list extractContents
        // returns.
        default:
          return false;
      }
    } catch (const FileDescriptorOps::Error& error) {
      using Kind = FileDescriptorOps::Error::Kind;
      // These three kinds concern the member's own path, so they refuse that member alone. Other
      // errors, such as a failed system call, end the extraction.
      if (error.kind() == Kind::invalidRelativePath || error.kind() == Kind::invalidPathComponent ||
          error.kind() == Kind::cannotFollowSymlink)
        return false;
      throw;
    }
  }

 private:
  // Runs body with the descriptor of the directory that will hold the last component: for
  // etc/app/x that is etc/app, for a lone x the path is empty.
  template <class Body>
  void inParent(const std::vector<std::string>& components, Body body) {
    FileDescriptorOps::mkdir(root_, joined(components, components.size() - 1), std::nullopt, true, body);
  }

  static void removeExisting(int parent, const std::string& name) {
    try {
      FileDescriptorOps::unlinkRecursive(parent, name);
    } catch (const FileDescriptorOps::Error&) {
      // The exclusive create below fails if something is still in the way.
    }
  }

  void writeFile(int parent, const std::string& name, const std::string& path, const WriteEntry& entry,
                 ArchiveEntryReader& data) {
    // Clears the name for the exclusive create, so when an archive repeats a path the later member
    // replaces the earlier one.
    removeExisting(parent, name);
    const mode_t mode = entry.permissions() & 0777;
    int fd;
    do {
      // O_EXCL makes the call fail if the name exists, even as a symlink, so the data goes to a
      // newly created file.
      fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ArchiveError::failedToExtractArchive("failed to create file: " + path);
    const VantrelOS::UniqueDescriptor file(fd);

    // Allocated at the first regular file and then reused, so an archive without files never pays
    // for the 4 MiB.
    if (buffer_.empty()) buffer_.resize(kExtractionBuffer);
    while (true) {
      const ssize_t count = data.read(buffer_.data(), buffer_.size());
      if (count < 0) throw ArchiveError::failedToExtractArchive("failed to read data for: " + path);
      if (count == 0) break;
      if (::write(fd, buffer_.data(), static_cast<std::size_t>(count)) != count)
        throw ArchiveError::failedToExtractArchive("failed to write data for: " + path);
    }
    applyOwnershipAndMode(fd, entry);
  }

  static void makeSymlink(int parent, const std::string& name, const std::string& path,
                          const std::string& target) {
    // symlinkat does not replace an existing name, so the old entry has to go first.
    removeExisting(parent, name);
    if (::symlinkat(target.c_str(), parent, name.c_str()) != 0)
      throw ArchiveError::failedToExtractArchive("failed to create symlink: " + target + " -> " + path);
  }

  int root_;
  std::vector<std::uint8_t> buffer_;
};

// Lets different spellings of one path match: "./etc/hosts", "/etc/hosts" and "etc/hosts/" all
// become "etc/hosts". Text made of dots and slashes alone becomes empty.
std::string trimmedDotsAndSlashes(const std::string& text) {
  const auto first = text.find_first_not_of("./");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of("./");
  return text.substr(first, last - first + 1);
}

// Accepts the 8-4-4-4-12 layout: 36 characters with dashes at indexes 8, 13, 18 and 23, and hex
// digits of either case elsewhere.
bool isUUIDText(const std::string& name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Reads from the member the shared handle is on now, so this must be used up before the iterator
// advances. Returns 0 at the member's end, and -1 on a read error or once the reader's state is
// gone.
ssize_t ArchiveEntryReader::read(std::uint8_t* buffer, std::size_t maxLength) {
  const auto state = reader_.lock();
  if (!state || state->handle == nullptr) return -1;
  const la_ssize_t count = archive_read_data(state->handle, buffer, maxLength);
  return count < 0 ? -1 : static_cast<ssize_t>(count);
}

// Loads the member's data whole, so it stays valid after the next call, at the price of memory
// equal to its size.
std::optional<ArchiveReader::Member> ArchiveReader::Iterator::next() {
  WriteEntry entry;
  if (!readNextHeader(*reader_, entry)) return std::nullopt;
  auto data = readWholeData(reader_->handle, entry);
  return Member{std::move(entry), std::move(data)};
}

// Returns the header at once and leaves the data in the archive; whatever the caller does not read
// is skipped at the next header.
std::optional<std::pair<WriteEntry, ArchiveEntryReader>> ArchiveReader::StreamingIterator::next() {
  WriteEntry entry;
  if (!readNextHeader(*reader_, entry)) return std::nullopt;
  return std::make_pair(std::move(entry), ArchiveEntryReader(reader_));
}

ArchiveReader::ArchiveReader(Format format, Filter filter, VantrelOS::FileHandle fileHandle)
    : state_(std::make_shared<detail::ReaderState>()) {
  openHandle(*state_, format, filter, std::move(fileHandle));
}

ArchiveReader::ArchiveReader(Format format, Filter filter, std::shared_ptr<ReadableStream> stream)
    : state_(std::make_shared<detail::ReaderState>()) {
  // The stream and its buffer must be ready before archive_read_open, which already calls
  // readFromStream to examine the input.
  state_->stream = std::move(stream);
  state_->streamBuffer.resize(kStreamChunk);
  if (archive_read_set_format(state_->handle, libarchiveCode(format)) != ARCHIVE_OK)
    throw ArchiveError::unableToSetFormat(libarchiveCode(format), format);
  if (archive_read_append_filter(state_->handle, libarchiveCode(filter)) != ARCHIVE_OK)
    throw ArchiveError::unableToAddFilter(libarchiveCode(filter), filter);
  // The callback gets a raw pointer to the state. It stays valid because the state lives on the
  // heap and owns the handle that uses it.
  const int result = archive_read_open(state_->handle, state_.get(), nullptr, readFromStream, nullptr);
  if (result != ARCHIVE_OK) throw ArchiveError::unableToOpenArchive(result);
}

ArchiveReader::ArchiveReader(Format format, Filter filter, const fs::path& file)
    : state_(std::make_shared<detail::ReaderState>()) {
  fs::path chosen = file;
  if (filter == Filter::zstd) {
    chosen = decompressZstd(file);
    // Kept first, so that a failure below removes the decompressed copy too.
    state_->tempDecompressedFile = chosen;
    // The copy is already plain, so libarchive must not be asked to undo zstd again.
    filter = Filter::none;
  }
  openHandle(*state_, format, filter, VantrelOS::FileHandle(openForReading(chosen), false));
}

ArchiveReader::ArchiveReader(const fs::path& file) : state_(std::make_shared<detail::ReaderState>()) {
  fs::path chosen = file;
  try {
    // Tried on each file whatever its name. On failure chosen still holds the original path,
    // because the assignment never took place.
    chosen = decompressZstd(file);
    state_->tempDecompressedFile = chosen;
  } catch (const std::exception&) {
    // Not zstd: libarchive detects the filter itself.
  }
  state_->fileHandle = VantrelOS::FileHandle(openForReading(chosen), false);
  if (archive_read_support_filter_all(state_->handle) != ARCHIVE_OK)
    throw ArchiveError::failedToDetectFilter();
  if (archive_read_support_format_all(state_->handle) != ARCHIVE_OK)
    throw ArchiveError::failedToDetectFormat();
  const int result = archive_read_open_fd(state_->handle, state_->fileHandle->fileDescriptor(), kBlockSize);
  if (result != ARCHIVE_OK) throw ArchiveError::unableToOpenArchive(result);
}

ArchiveReader::ArchiveReader(const std::string& name, const std::vector<std::uint8_t>& bundle,
                             const std::optional<std::string>& tempDirectoryBaseName) {
  // The name becomes a file inside the private directory; a path would not.
  if (!isPlainFileName(name)) throw ArchiveError::failedToExtractArchive("invalid bundle name: " + name);
  const auto directory = createTemporaryDirectory(tempDirectoryBaseName.value_or("Unarchiver"));
  if (!directory) throw ArchiveError::failedToExtractArchive("failed to create temporary directory");
  const fs::path file = *directory / name;
  try {
    // Written under a temporary name and renamed after the stream has closed, so the final name
    // never refers to a half-written bundle.
    const fs::path partial = *directory / ("." + name + ".partial");
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bundle.data()), static_cast<std::streamsize>(bundle.size()));
      out.flush();
      // A stream failure need not set errno, so EIO stands in when it is 0.
      if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
    }
    fs::rename(partial, file);
    ArchiveReader reader(Format::zip, Filter::none, file);
    // Takes over the opened state; the local reader is then destroyed without closing anything.
    state_ = std::move(reader.state_);
  } catch (...) {
    cleanUpDecompressedZstd(file);
    throw;
  }
  // Makes the state own the bundle file, so the destructor removes it together with its directory.
  if (!state_->tempDecompressedFile) state_->tempDecompressedFile = file;
}

ArchiveReader::~ArchiveReader() = default;

fs::path ArchiveReader::decompressZstd(const fs::path& file) {
  const auto directory = createTemporaryDirectory("zstd-decompress");
  if (!directory) throw ArchiveError::failedToDetectFormat();
  // stem drops the last extension: "layer.tar.zst" is written as "layer.tar".
  const fs::path output = *directory / file.filename().stem();

  bool succeeded = false;
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      succeeded = zstd_decompress_fd(in, out) == 0;
      // A write error may surface only at close, so a failed close counts as a failed
      // decompression.
      if (::close(out) != 0) succeeded = false;
    }
    ::close(in);
  }
  if (!succeeded) {
    cleanUpDecompressedZstd(output);
    throw ArchiveError::failedToDetectFormat();
  }
  return output;
}

// Deletes the directory containing file with all its contents, so pass only paths inside a
// directory made for them. For base/U/work/f it removes work, then U if U is a UUID. Errors are
// ignored, as this also runs in a destructor.
void ArchiveReader::cleanUpDecompressedZstd(const fs::path& file) {
  std::error_code ignored;
  const fs::path directory = file.parent_path();
  fs::remove_all(directory, ignored);
  // The UUID directory made to hold it would otherwise pile up, one per
  // archive opened; it is removed only when empty and named like ours.
  const fs::path holder = directory.parent_path();
  if (isUUIDText(holder.filename().string())) fs::remove(holder, ignored);
}

// Uses up the reader: a second call finds atEnd set, sees no member and throws. The result lists
// the refused paths, so an empty list means that none was refused.
std::vector<std::string> ArchiveReader::extractContents(const fs::path& directory) {
  fs::create_directories(directory);
  int root;
  do {
    root = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (root < 0 && errno == EINTR);
  if (root < 0) VantrelOS::throwPOSIXError();
  const VantrelOS::UniqueDescriptor rootDescriptor(root);

  Extractor extractor(root);
  std::vector<std::string> rejected;
  bool sawMember = false;
  auto members = makeStreamingIterator();
  while (auto member = members.next()) {
    auto& [entry, data] = *member;
    const auto path = entry.path();
    // A member without a path is neither extracted nor listed, and does not count as an entry for
    // the check below.
    if (!path) continue;
    sawMember = true;
    if (!extractor.extract(*path, entry, data)) rejected.push_back(*path);
  }
  if (!sawMember) throw ArchiveError::failedToExtractArchive("no entries found in archive");
  return rejected;
}

// Searches forward from the current position and returns the first match. Members passed on the
// way cannot be reached again, so several files must be requested in archive order.
ArchiveReader::Member ArchiveReader::extractFile(const std::string& path) {
  const std::string wanted = trimmedDotsAndSlashes(path);
  WriteEntry entry;
  while (readNextHeader(*state_, entry)) {
    const auto memberPath = entry.path();
    if (!memberPath || trimmedDotsAndSlashes(*memberPath) != wanted) continue;
    auto data = readWholeData(state_->handle, entry);
    return Member{std::move(entry), std::move(data)};
  }
  throw ArchiveError::failedToExtractArchive(" " + path + " not found in archive");
}

}  // namespace VantrelArchive
