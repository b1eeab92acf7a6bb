/*
 * Packs a sorted map of members into a ustar archive, and compresses a finished file with gzip.
 * writeTar does all the packing; writeTarOfDirectory only turns a directory into such a map and
 * passes it on. File contents stream through readChunks, so memory use does not grow with file
 * size.
 */
#include "init-image/ReproducibleArchive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace initimage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunkSize = 1 << 20;

// Reads errno, so it must be called right after the call that failed.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

VantrelOS::UniqueDescriptor openForReading(const fs::path& path) {
  VantrelOS::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw failure("cannot open " + path.string());
  return fd;
}

// Hands the whole file to `take`, chunk by chunk.
template <class Take>
void readChunks(int fd, const fs::path& path, Take take) {
  // The buffer is reused, so `take` must be done with the bytes when it returns. A chunk may be
  // shorter than the buffer, and an empty file gives no call at all.
  std::vector<std::uint8_t> buffer(chunkSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("cannot read " + path.string());
    if (n == 0) return;
    take(buffer.data(), static_cast<std::size_t>(n));
  }
}

// One execute bit of the three is enough: a host file of mode 0711 is stored as 0755, one of 0640
// as 0644. Symbolic links are followed.
bool executable(const fs::path& path) {
  const auto permissions = fs::status(path).permissions();
  return (permissions & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

}  // namespace

void writeTar(const std::map<std::string, Member>& members, const fs::path& out) {
  using VantrelArchive::ArchiveWriterConfiguration;
  VantrelArchive::ArchiveWriter writer(
      ArchiveWriterConfiguration{VantrelArchive::Format::ustar,
                                 VantrelArchive::Filter::none,
                                 {},
                                 ArchiveWriterConfiguration::defaultLocales});
  writer.open(out);
  // The map's order fixes the order of the entries.
  for (const auto& [path, member] : members) {
    VantrelArchive::WriteEntry entry;
    entry.setPath(path);
    entry.setOwner(0);
    entry.setGroup(0);
    if (member.kind == Member::Kind::directory) {
      entry.setFileType(VantrelArchive::FileResourceType::directory);
      entry.setPermissions(0755);
      entry.setSize(0);
      writer.writeEntry(entry, std::nullopt);
      continue;
    }
    entry.setFileType(VantrelArchive::FileResourceType::regular);
    entry.setPermissions(executable(member.source) ? 0755 : 0644);
    // The header states the size before the contents are read, so the source must not change in
    // between.
    entry.setSize(static_cast<std::int64_t>(fs::file_size(member.source)));
    const auto transaction = writer.makeTransactionWriter();
    transaction->writeHeader(entry);
    const auto fd = openForReading(member.source);
    readChunks(fd.get(), member.source, [&](const std::uint8_t* bytes, std::size_t size) {
      transaction->writeChunk(std::span(bytes, size));
    });
    transaction->finish();
  }
  writer.finishEncoding();
}

void writeTarOfDirectory(const fs::path& directory, const fs::path& out) {
  // Directory iteration has no fixed order; collecting into the map sorts the entries before
  // writeTar sees them.
  std::map<std::string, Member> members;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string path = entry.path().lexically_relative(directory).string();
    // Links are refused because a Member can only be a directory or a file. This comes before
    // is_directory, which would follow the link.
    if (entry.is_symlink()) throw std::runtime_error("unexpected link " + entry.path().string());
    members[path] = entry.is_directory() ? Member{} : Member{Member::Kind::file, entry.path()};
  }
  writeTar(members, out);
}

void gzipFile(const fs::path& from, const fs::path& to) {
  // zlib's gzip header carries no name and a zero date.
  const gzFile file = ::gzopen(to.c_str(), "wb6");
  if (file == nullptr) throw failure("cannot create " + to.string());
  // Closes the stream when reading or compressing throws; the regular path closes it itself to see
  // the result.
  struct Closer {
    gzFile file;
    bool closed = false;
    ~Closer() {
      if (!closed) ::gzclose_w(file);
    }
  } closer{file};
  const auto fd = openForReading(from);
  readChunks(fd.get(), from, [&](const std::uint8_t* bytes, std::size_t size) {
    // gzwrite returns 0 on an error. A chunk is at most 1 MiB, so both casts keep its value.
    if (::gzwrite(file, bytes, static_cast<unsigned>(size)) != static_cast<int>(size))
      throw std::runtime_error("cannot compress into " + to.string());
  });
  // Set before the close, since gzclose_w frees the stream even when it reports an error, and the
  // destructor must not close it again. The close also writes out the remaining compressed data,
  // so its result decides whether the file is complete.
  closer.closed = true;
  if (::gzclose_w(file) != Z_OK) throw std::runtime_error("cannot finish " + to.string());
}

}  // namespace initimage
