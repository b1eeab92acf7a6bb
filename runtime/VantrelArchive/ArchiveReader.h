// Reads an archive through libarchive: member by member with whole data, as
// a stream of headers whose data the caller pulls, or by safe extraction into
// a directory. zstd files are first decompressed into a private temporary file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelArchive/ArchiveError.h"
#include "VantrelArchive/Format.h"
#include "VantrelArchive/ReadableStream.h"
#include "VantrelArchive/WriteEntry.h"
#include "VantrelOS/FileHandle.h"

namespace VantrelArchive {

namespace detail {
struct ReaderState;
}

// Reads the current member's data of the reader it was made for. It does not
// keep the reader alive: once the reader is gone every read gives -1. It is
// valid only until its iterator moves on to the next member.
class ArchiveEntryReader : public ReadableStream {
 public:
  explicit ArchiveEntryReader(std::weak_ptr<detail::ReaderState> reader) : reader_(std::move(reader)) {}
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;

 private:
  std::weak_ptr<detail::ReaderState> reader_;
};

class ArchiveReader {
 public:
  struct Member {
    WriteEntry entry;
    std::vector<std::uint8_t> data;
  };

  // Yields every member with its whole data. A member whose data cannot be
  // read, and an archive that breaks off, throw failedToExtractArchive: short
  // data is never passed off as complete.
  class Iterator {
   public:
    std::optional<Member> next();

   private:
    friend class ArchiveReader;
    explicit Iterator(std::shared_ptr<detail::ReaderState> reader) : reader_(std::move(reader)) {}
    std::shared_ptr<detail::ReaderState> reader_;
  };

  // Yields every member's header with a reader of its data; nothing is read
  // until the caller reads. An archive that breaks off between members throws
  // failedToExtractArchive instead of ending as if it were complete.
  class StreamingIterator {
   public:
    std::optional<std::pair<WriteEntry, ArchiveEntryReader>> next();

   private:
    friend class ArchiveReader;
    explicit StreamingIterator(std::shared_ptr<detail::ReaderState> reader) : reader_(std::move(reader)) {}
    std::shared_ptr<detail::ReaderState> reader_;
  };

  // Reads from an open file handle, which the reader takes over and closes.
  ArchiveReader(Format format, Filter filter, VantrelOS::FileHandle fileHandle);
  // Reads the archive from a stream as it delivers, with no seeking: a
  // stream that fails fails the read of the member or header then being read.
  // The caller may keep the stream too, to read on past the archive's end.
  ArchiveReader(Format format, Filter filter, std::shared_ptr<ReadableStream> stream);
  // Opens a file; with Filter::zstd the file is decompressed first.
  ArchiveReader(Format format, Filter filter, const std::filesystem::path& file);
  // Opens a file of any format and filter libarchive recognises, zstd included.
  explicit ArchiveReader(const std::filesystem::path& file);
  // Reads a zip archive held in memory, written first to a file named `name`
  // (one plain file name) in a private temporary directory.
  ArchiveReader(const std::string& name, const std::vector<std::uint8_t>& bundle,
                const std::optional<std::string>& tempDirectoryBaseName = std::nullopt);

  ArchiveReader(ArchiveReader&&) noexcept = default;
  ArchiveReader& operator=(ArchiveReader&&) noexcept = default;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  // Decompresses a zstd file into a new private temporary directory and
  // returns the file made there; every failure, a truncated or corrupt
  // stream included, throws failedToDetectFormat and leaves nothing behind.
  static std::filesystem::path decompressZstd(const std::filesystem::path& file);
  // Removes the directory holding a file decompressZstd made; never fails.
  static void cleanUpDecompressedZstd(const std::filesystem::path& file);

  Iterator makeIterator() const { return Iterator(state_); }
  StreamingIterator makeStreamingIterator() const { return StreamingIterator(state_); }

  // Extracts every member below `directory` and returns the member paths it
  // refused. Nothing is ever written outside `directory`: paths with "..",
  // devices, pipes, sockets, hard links and links without target are
  // refused; links in the way are replaced, never followed; set-id and
  // sticky bits are dropped.
  std::vector<std::string> extractContents(const std::filesystem::path& directory);

  // The first member whose path equals `path` once "." and "/" are trimmed
  // from both ends of both, with its whole data.
  Member extractFile(const std::string& path);

 private:
  std::shared_ptr<detail::ReaderState> state_;
};

}  // namespace VantrelArchive
