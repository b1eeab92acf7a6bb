/*
 * Packs a file's extended attributes into the inode's spare area or a separate block, and parses
 * such areas back. A full name is first split into a prefix index and a suffix, and only these two
 * are stored. FileXattrsState::add then picks the area by free space and keeps a running total for
 * each, so all attributes must be added before the areas are written. Both write methods share one
 * routine, which differs between them in where offsets count from and whether hashes are stored.
 * Reading gives back index and suffix, which decompressName can join again.
 */
#include "VantrelEXT4/Xattrs.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/LittleEndian.h"

namespace VantrelEXT4::EXT4 {

// Entries are copied to and from the buffer as raw memory, so the struct must be exactly as long
// as its record.
static_assert(sizeof(XAttrEntry) == 16);

namespace {

// Next multiple of 4: 5 gives 8, and 8 stays 8.
constexpr std::uint32_t roundUpTo4(std::uint32_t n) {
  return (n + 3) & ~std::uint32_t{3};
}

constexpr std::size_t entryHeaderSize = sizeof(XAttrEntry);
constexpr std::size_t blockHeaderSize = 32;
// The inode area starts with the magic number alone; the block header is eight 32-bit words.
constexpr std::size_t inodeHeaderSize = 4;

// Longest first, so that "system.posix_acl_access" is not taken for "system.".
const std::array<std::pair<std::uint8_t, std::string_view>, 7> prefixesLongestFirst{{
    {3, "system.posix_acl_default"},
    {2, "system.posix_acl_access"},
    {8, "system.richacl"},
    {6, "security."},
    {4, "trusted."},
    {7, "system."},
    {1, "user."},
}};

constexpr std::uint8_t posixACLAccessIndex = 2;
constexpr std::uint8_t posixACLDefaultIndex = 3;

bool isWholePrefixName(std::uint8_t index) {
  return index == posixACLAccessIndex || index == posixACLDefaultIndex;
}

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Writes the entries from `firstEntry` on and the values downwards from the
// end of the buffer; offsets are counted from `firstEntry` and then `valueBase`
// is added (so the inode area counts from its first entry, a block from its
// start). Every write is bounds-checked: entries and values must not meet.
void writeArea(std::span<std::uint8_t> buffer, const std::vector<ExtendedAttribute>& attributes,
               std::size_t firstEntry, std::size_t valueBase, bool withHash) {
  std::size_t entryCursor = firstEntry;
  std::size_t valueCursor = buffer.size();
  for (const auto& attribute : attributes) {
    // The cursors are unsigned, so their order is tested before one is subtracted from the other.
    if (entryCursor > valueCursor || valueCursor - entryCursor < 4)
      throw FileXattrsState::Error::malformedXattrBuffer();
    // The ACL attributes are their prefix alone; every other name needs more.
    if ((attribute.name.empty() && !isWholePrefixName(attribute.index)) || attribute.name.size() > 255)
      throw FileXattrsState::Error::invalidXAttr(attribute.name);
    if (!isAscii(attribute.name)) throw FileXattrsState::Error::convertAsciiString(attribute.name);
    const std::size_t valueSlot = roundUpTo4(static_cast<std::uint32_t>(attribute.value.size()));
    const std::size_t entryLength =
        entryHeaderSize + roundUpTo4(static_cast<std::uint32_t>(attribute.name.size()));
    // The value's slot is tested first; only when it fits can the next subtraction not wrap.
    if (attribute.value.size() > UINT32_MAX || valueSlot > valueCursor - entryCursor ||
        entryLength > valueCursor - valueSlot - entryCursor)
      throw FileXattrsState::Error::malformedXattrBuffer();
    // Only the value's own bytes are written, not the padding of its slot, and no end mark follows
    // the last entry. The zeros that read stops at must therefore already be in the buffer.
    valueCursor -= valueSlot;
    std::copy(attribute.value.begin(), attribute.value.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(valueCursor));

    XAttrEntry entry;
    entry.nameLength = static_cast<std::uint8_t>(attribute.name.size());
    entry.nameIndex = attribute.index;
    // A 5-byte value takes an 8-byte slot. In a 4096-byte block it lands at 4088 and is stored as
    // 4088 - 32 + 32 = 4088; in a 96-byte inode area it lands at 88 and is stored as 88 - 4 + 0 =
    // 84.
    entry.valueOffset = static_cast<std::uint16_t>(valueCursor - firstEntry + valueBase);
    entry.valueSize = static_cast<std::uint32_t>(attribute.value.size());
    entry.hash = withHash ? attribute.hash() : 0;
    std::memcpy(buffer.data() + entryCursor, &entry, entryHeaderSize);
    std::memcpy(buffer.data() + entryCursor + entryHeaderSize, attribute.name.data(), attribute.name.size());
    entryCursor += entryLength;
  }
}

}  // namespace

ExtendedAttribute::ExtendedAttribute(const std::string& fullName, std::vector<std::uint8_t> value)
    : value(std::move(value)) {
  auto compressed = compressName(fullName);
  name = std::move(compressed.str);
  index = compressed.id;
}

// Built from the prefix table on first use and then shared. The map is ordered by index, so it
// serves lookups by index but not prefix matching, which needs the table's order.
const std::map<std::uint8_t, std::string>& ExtendedAttribute::prefixMap() {
  static const std::map<std::uint8_t, std::string> map = [] {
    std::map<std::uint8_t, std::string> entries;
    for (const auto& [id, prefix] : prefixesLongestFirst) entries.emplace(id, std::string(prefix));
    return entries;
  }();
  return map;
}

// "user.mime" gives index 1 and "mime"; "system.posix_acl_access" gives index 2 and an empty
// suffix. A name with no known prefix is kept whole under index 0.
ExtendedAttribute::CompressedName ExtendedAttribute::compressName(const std::string& fullName) {
  for (const auto& [id, prefix] : prefixesLongestFirst) {
    if (fullName.starts_with(prefix)) return {id, fullName.substr(prefix.size())};
  }
  return {0, fullName};
}

// An index without a prefix, 0 among them, returns the suffix unchanged, which undoes compressName
// for names it kept whole.
std::string ExtendedAttribute::decompressName(std::uint8_t id, const std::string& suffix) {
  const auto& map = prefixMap();
  const auto found = map.find(id);
  return found == map.end() ? suffix : found->second + suffix;
}

// Adds up the same rounded parts that writeArea uses, so the totals kept by add match the bytes
// written. A 4-byte name with a 5-byte value takes 16 + 4 + 8 = 28.
std::uint32_t ExtendedAttribute::size() const {
  return static_cast<std::uint32_t>(entryHeaderSize) + roundUpTo4(static_cast<std::uint32_t>(name.size())) +
         roundUpTo4(static_cast<std::uint32_t>(value.size()));
}

// Rotates by 5 bits for each byte of the suffix, then by 16 for each 4-byte word of the value. The
// prefix is not hashed. For the name "ab", 0x61 becomes 0xC20 and then 0xC42.
std::uint32_t ExtendedAttribute::hash() const {
  std::uint32_t h = 0;
  for (const char c : name) h = ((h << 5) | (h >> 27)) ^ static_cast<std::uint8_t>(c);
  for (std::size_t i = 0; i < value.size(); i += 4) {
    std::uint32_t word = 0;
    // Words are built low byte first, and a short last word is filled up with zeros: 01 02 03
    // gives 0x00030201.
    for (std::size_t j = 0; j < 4 && i + j < value.size(); ++j)
      word |= std::uint32_t{value[i + j]} << (8 * j);
    h = ((h << 16) | (h >> 16)) ^ word;
  }
  return h;
}

XAttrEntry::XAttrEntry(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != sizeof(XAttrEntry)) throw EXT4::Error::invalidXattrEntry();
  *this = loadLittleEndian<XAttrEntry>(bytes);
}

FileXattrsState::FileXattrsState(std::uint32_t inode, std::uint32_t inodeCapacity,
                                 std::uint32_t blockCapacity)
    : inodeCapacity_(inodeCapacity), blockCapacity_(blockCapacity), inode_(inode) {}

void FileXattrsState::add(ExtendedAttribute attribute) {
  const std::uint64_t size = attribute.size();
  // The last 4 bytes are held back for the zero word that ends the entries. A 96-byte area has 96
  // - 4 - 4 = 88 bytes of room: three 28-byte attributes fit, and a fourth goes to the block. A
  // smaller one added later can still go inline.
  const std::uint64_t inlineRoom = std::uint64_t{inodeCapacity_} - inodeHeaderSize - usedSizeInline_ - 4;
  if (size <= inlineRoom) {
    usedSizeInline_ += static_cast<std::uint32_t>(size);
    inlineAttributes_.push_back(std::move(attribute));
    return;
  }
  const std::uint64_t blockRoom = std::uint64_t{blockCapacity_} - blockHeaderSize - usedSizeBlock_ - 4;
  if (size <= blockRoom) {
    usedSizeBlock_ += static_cast<std::uint32_t>(size);
    blockAttributes_.push_back(std::move(attribute));
    return;
  }
  throw Error::insufficientSpace(inode_);
}

void FileXattrsState::writeInlineAttributes(std::span<std::uint8_t> buffer) const {
  if (buffer.size() < inodeHeaderSize + 4) throw Error::malformedXattrBuffer();
  std::memcpy(buffer.data(), &XattrMagic, sizeof(XattrMagic));
  writeArea(buffer, inlineAttributes_, inodeHeaderSize, 0, false);
}

void FileXattrsState::writeBlockAttributes(std::span<std::uint8_t> buffer) const {
  if (buffer.size() < blockHeaderSize + 4) throw Error::malformedXattrBuffer();
  const std::array<std::uint32_t, 8> header{XattrMagic, 1 /* references */, 1 /* blocks */, 0, 0, 0, 0, 0};
  std::memcpy(buffer.data(), header.data(), sizeof(header));
  // Sorts a copy, so the stored attributes keep the order they were added in. The ext4 format
  // wants block entries ordered by index, then name length, then name bytes: under one index "b"
  // comes before "aa".
  auto sorted = blockAttributes_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ExtendedAttribute& a, const ExtendedAttribute& b) {
    if (a.index != b.index) return a.index < b.index;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  writeArea(buffer, sorted, blockHeaderSize, blockHeaderSize, true);
}

// `start` is where the first entry lies and `offset` is what must be added to stored value
// offsets. For areas written here that means 4 and 4 for the inode area, 32 and 0 for a block.
std::vector<ExtendedAttribute> FileXattrsState::read(std::span<const std::uint8_t> buffer, std::size_t start,
                                                     std::size_t offset) {
  std::vector<ExtendedAttribute> attributes;
  std::size_t position = start;
  // Rounding up the last name can carry position past the end, so that is tested before the
  // subtraction.
  while (position <= buffer.size() && buffer.size() - position >= entryHeaderSize) {
    if (loadLittleEndian<std::uint32_t>(buffer.subspan(position)) == 0) break;
    const XAttrEntry entry(buffer.subspan(position, entryHeaderSize));
    const std::size_t nameStart = position + entryHeaderSize;
    if (entry.nameLength > buffer.size() - nameStart) {
      position += entryHeaderSize;
      continue;
    }
    std::string name(reinterpret_cast<const char*>(buffer.data() + nameStart), entry.nameLength);
    if (!isAscii(name)) throw Error::nonAsciiXattrName();
    const std::uint64_t valueStart = std::uint64_t{entry.valueOffset} + offset;
    // A value outside the buffer ends the parse, and the attributes found before it are still
    // returned.
    if (valueStart > buffer.size() || entry.valueSize > buffer.size() - valueStart) break;
    const auto valueBegin = buffer.begin() + static_cast<std::ptrdiff_t>(valueStart);
    attributes.emplace_back(std::move(name), entry.nameIndex,
                            std::vector<std::uint8_t>(valueBegin, valueBegin + entry.valueSize));
    position = nameStart + roundUpTo4(entry.nameLength);
  }
  return attributes;
}

FileXattrsState::Error FileXattrsState::Error::insufficientSpace(std::int64_t inode) {
  return Error(Kind::insufficientSpace, "cannot fit xattr for inode " + std::to_string(inode));
}

FileXattrsState::Error FileXattrsState::Error::convertAsciiString(std::string name) {
  return Error(Kind::convertAsciiString, "cannot convert string " + name + " to a list of ASCII characters");
}

FileXattrsState::Error FileXattrsState::Error::invalidXAttr(std::string name) {
  return Error(Kind::invalidXAttr, "invalid extended attribute " + name);
}

// Covers both a buffer too small for its header and attributes that do not fit into it.
FileXattrsState::Error FileXattrsState::Error::malformedXattrBuffer() {
  return Error(Kind::malformedXattrBuffer, "malformed extended attribute buffer");
}

FileXattrsState::Error FileXattrsState::Error::nonAsciiXattrName() {
  return Error(Kind::nonAsciiXattrName, "extended attribute name contains non-ASCII bytes");
}

FileXattrsState::Error FileXattrsState::Error::missingXAttrHeader() {
  return Error(Kind::missingXAttrHeader, "missing header for extended attribute entry");
}

}  // namespace VantrelEXT4::EXT4
