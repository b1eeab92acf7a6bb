// The values every part of the EXT4 code shares: the superblock magic, the
// largest file, the journal a new image asks for, and the error of the reader
// side.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace VantrelEXT4::EXT4 {

inline constexpr std::uint16_t SuperBlockMagic = 0xEF53;
// 128 GiB: no regular file may hold more bytes.
inline constexpr std::uint64_t MaxFileSize = 128ULL << 30;

struct JournalConfig {
  enum class JournalMode { writeback, ordered, journal };

  // Bytes; absent lets the formatter choose.
  std::optional<std::uint64_t> size;
  // Recorded as the image's default mount option; absent records none.
  std::optional<JournalMode> defaultMode;

  static JournalConfig defaultConfig() { return {}; }

  friend bool operator==(const JournalConfig&, const JournalConfig&) = default;
};

class Error : public std::exception {
 public:
  enum class Kind {
    notFound,
    couldNotReadSuperBlock,
    couldNotReadBlock,
    invalidPathEncoding,
    couldNotReadInode,
    couldNotReadGroup,
    invalidSuperBlock,
    deepExtentsUnimplemented,
    invalidExtents,
    invalidXattrEntry,
    unsupportedFeatures,
  };

  static Error notFound(std::string path);
  static Error couldNotReadSuperBlock(std::string path, std::uint64_t offset, std::int64_t size);
  static Error couldNotReadBlock(std::uint32_t block);
  static Error invalidPathEncoding(std::string path);
  static Error couldNotReadInode(std::uint32_t number);
  static Error couldNotReadGroup(std::uint32_t group);
  static Error invalidSuperBlock();
  static Error deepExtentsUnimplemented();
  static Error invalidExtents();
  static Error invalidXattrEntry();
  // `features`: the names of what the image uses and the reader cannot read,
  // or lacks and the reader needs, comma-separated (the path field holds them).
  static Error unsupportedFeatures(std::string features);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The block, inode, group number or offset the error names.
  std::uint64_t number() const { return number_; }
  std::int64_t size() const { return size_; }

  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_ && a.number_ == b.number_ && a.size_ == b.size_;
  }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string path_;
  std::uint64_t number_ = 0;
  std::int64_t size_ = 0;
  std::string text_;
};

}  // namespace VantrelEXT4::EXT4
