// Extended attributes of a file in an image: a 96-byte area inside the inode
// and, when that is full, one attribute block. FileXattrsState decides where
// each attribute goes, writes both areas and parses them back.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace VantrelEXT4::EXT4 {

struct ExtendedAttribute {
  // The name without its known prefix (the suffix).
  std::string name;
  // The index of the removed prefix in prefixMap; 0 when none was removed.
  std::uint8_t index = 0;
  std::vector<std::uint8_t> value;

  ExtendedAttribute() = default;
  ExtendedAttribute(std::string suffix, std::uint8_t index, std::vector<std::uint8_t> value)
      : name(std::move(suffix)), index(index), value(std::move(value)) {}
  // Splits a full name ("user.comment") into its prefix index and suffix.
  ExtendedAttribute(const std::string& fullName, std::vector<std::uint8_t> value);

  struct CompressedName {
    std::uint8_t id = 0;
    std::string str;
  };

  static const std::map<std::uint8_t, std::string>& prefixMap();
  // The longest known prefix the name starts with; index 0 and the whole name
  // when none does.
  static CompressedName compressName(const std::string& fullName);
  static std::string decompressName(std::uint8_t id, const std::string& suffix);

  // Bytes taken in an area: the 16-byte entry, the suffix and the value, each
  // rounded up to a multiple of 4.
  std::uint32_t size() const;
  // ext4's entry hash over the suffix and the value.
  std::uint32_t hash() const;

  friend bool operator==(const ExtendedAttribute&, const ExtendedAttribute&) = default;
};

// The 16-byte header of an attribute entry; the suffix follows it.
struct XAttrEntry {
  std::uint8_t nameLength = 0;
  std::uint8_t nameIndex = 0;
  // In the inode area counted from its first entry; in a block from its start.
  std::uint16_t valueOffset = 0;
  std::uint32_t valueInum = 0;
  std::uint32_t valueSize = 0;
  std::uint32_t hash = 0;

  XAttrEntry() = default;
  // From exactly 16 bytes; any other length throws EXT4::Error::invalidXattrEntry.
  explicit XAttrEntry(std::span<const std::uint8_t> bytes);
};

inline constexpr std::uint32_t XattrMagic = 0xEA020000;

class FileXattrsState {
 public:
  class Error;

  // `inode` is named in the insufficient-space error only. Capacities: at
  // least 8 bytes in the inode, 36 in the block.
  FileXattrsState(std::uint32_t inode, std::uint32_t inodeCapacity, std::uint32_t blockCapacity);

  std::uint32_t inode() const { return inode_; }
  std::uint32_t inodeCapacity() const { return inodeCapacity_; }
  std::uint32_t blockCapacity() const { return blockCapacity_; }
  const std::vector<ExtendedAttribute>& inlineAttributes() const { return inlineAttributes_; }
  const std::vector<ExtendedAttribute>& blockAttributes() const { return blockAttributes_; }

  // Places the attribute in the inode when it fits there, else in the block;
  // throws insufficientSpace (changing nothing) when neither has room.
  void add(ExtendedAttribute attribute);

  // Write the areas into zero-filled buffers of the capacity sizes.
  void writeInlineAttributes(std::span<std::uint8_t> buffer) const;
  void writeBlockAttributes(std::span<std::uint8_t> buffer) const;

  // The attributes of an area, names as stored (suffix and index): entries
  // from `start`, values at their offset plus `offset`.
  static std::vector<ExtendedAttribute> read(std::span<const std::uint8_t> buffer, std::size_t start,
                                             std::size_t offset);

 private:
  std::uint32_t inodeCapacity_;
  std::uint32_t blockCapacity_;
  std::uint32_t inode_;
  std::vector<ExtendedAttribute> inlineAttributes_;
  std::vector<ExtendedAttribute> blockAttributes_;
  std::uint32_t usedSizeInline_ = 0;
  std::uint32_t usedSizeBlock_ = 0;
};

class FileXattrsState::Error : public std::exception {
 public:
  enum class Kind {
    insufficientSpace,
    convertAsciiString,
    invalidXAttr,
    malformedXattrBuffer,
    nonAsciiXattrName,
    missingXAttrHeader,
  };

  static Error insufficientSpace(std::int64_t inode);
  static Error convertAsciiString(std::string name);
  static Error invalidXAttr(std::string name);
  static Error malformedXattrBuffer();
  static Error nonAsciiXattrName();
  static Error missingXAttrHeader();

  // The same error told of one entry of an image layer: the description
  // starts with the entry's path as the layer names it.
  Error atLayerEntry(const std::string& entry) const {
    return Error(kind_, "layer entry " + entry + ": " + text_);
  }

  Kind kind() const { return kind_; }
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace VantrelEXT4::EXT4
