// Writes an archive through libarchive to a file or a descriptor: member by
// member, piecewise through a transaction, or from a directory tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VantrelArchive/ArchiveError.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelArchive/WriteEntry.h"

struct archive;

namespace VantrelArchive {

namespace detail {
struct WriterState;
}

// Writes one member in pieces: a header, any number of chunks, then finish().
// It keeps the writer's archive alive until it is released.
class ArchiveWriterTransaction {
 public:
  explicit ArchiveWriterTransaction(std::shared_ptr<detail::WriterState> writer)
      : writer_(std::move(writer)) {}
  virtual ~ArchiveWriterTransaction() = default;

  virtual void writeHeader(const WriteEntry& entry);
  virtual void writeChunk(std::span<const std::uint8_t> data);
  // Ends the member whatever libarchive answers; throws only when the
  // archive has been finished.
  virtual void finish();

 private:
  std::shared_ptr<detail::WriterState> writer_;
};

class ArchiveWriter {
 public:
  // Selects the process locale, then makes the libarchive writer with the
  // format, filter and options of the configuration.
  explicit ArchiveWriter(const ArchiveWriterConfiguration& configuration);
  // The same, then open(file).
  ArchiveWriter(Format format, Filter filter, const std::vector<Options>& options,
                const std::vector<std::string>& locales, const std::filesystem::path& file);
  ~ArchiveWriter();
  ArchiveWriter(ArchiveWriter&&) noexcept = default;
  ArchiveWriter& operator=(ArchiveWriter&&) noexcept = default;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // The libarchive handle, null once finished.
  ::archive* underlying() const;

  // Creates or replaces the file.
  void open(const std::filesystem::path& file);
  // Writes to a descriptor that stays the caller's.
  void open(int fileDescriptor);
  void setOptions(const std::vector<Options>& options);

  void writeEntry(const WriteEntry& entry, const std::vector<std::uint8_t>& data);
  // No buffer (directories, links) writes the header only.
  void writeEntry(const WriteEntry& entry, std::optional<std::span<const std::uint8_t>> data);

  std::shared_ptr<ArchiveWriterTransaction> makeTransactionWriter() const;

  // Writes "./" for the directory itself, then every entry below it as a
  // path relative to it. Symbolic links that point out of the tree, and
  // devices, pipes and sockets, are passed over.
  void archiveDirectory(const std::filesystem::path& directory);
  // Archives each path, and everything below the directories among them,
  // relative to `base`; a path outside `base` throws failedToCreateArchive.
  void archive(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& base);

  // Writes the archive's end and frees it; a second call does nothing.
  void finishEncoding();

 private:
  std::shared_ptr<detail::WriterState> state_;
};

}  // namespace VantrelArchive
