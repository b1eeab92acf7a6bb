// Placing, writing and parsing extended attributes.
#include <gtest/gtest.h>

#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/Xattrs.h"

namespace {

using namespace VantrelEXT4::EXT4;
using Bytes = std::vector<std::uint8_t>;

// The bytes carry no terminating zero, so the value size equals the text length.
Bytes valueOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

TEST(ExtendedAttributeNames, CompressAndDecompress) {
  // Names that are a whole prefix, such as the ACL ones, leave an empty suffix, and they must win
  // over the shorter "system." prefix, which would give index 7. A name without a known prefix
  // keeps its full text under index 0, so decompressing restores it.
  const std::vector<std::tuple<std::string, std::uint8_t, std::string>> cases{
      {"system.posix_acl_access", 2, ""},
      {"system.posix_acl_default", 3, ""},
      {"system.data", 7, "data"},
      {"system.richacl", 8, ""},
      {"user.comment", 1, "comment"},
      {"trusted.overlay", 4, "overlay"},
      {"security.selinux", 6, "selinux"},
      {"other.name", 0, "other.name"},
      {"user.", 1, ""}};
  for (const auto& [full, index, suffix] : cases) {
    const auto compressed = ExtendedAttribute::compressName(full);
    EXPECT_EQ(compressed.id, index) << full;
    EXPECT_EQ(compressed.str, suffix) << full;
    EXPECT_EQ(ExtendedAttribute::decompressName(index, suffix), full);
  }
  EXPECT_EQ(ExtendedAttribute::decompressName(6, "selinux"), "security.selinux");
  // Index 5 has no prefix in the map, so the suffix comes back unchanged.
  EXPECT_EQ(ExtendedAttribute::decompressName(5, "anything"), "anything");
  EXPECT_EQ(ExtendedAttribute::prefixMap().size(), 7u);
}

TEST(ExtendedAttributeSize, EntryNameAndValueRoundedToFour) {
  // The fixed entry takes 16 bytes, and only the compressed name "data" counts, giving 20. Below,
  // the ten-byte name is padded to 12: 16 + 12 + 20 = 48.
  EXPECT_EQ(ExtendedAttribute("system.data", {}).size(), 20u);
  EXPECT_EQ(ExtendedAttribute("0123456789", 1, Bytes(20, 'x')).size(), 48u);
}

TEST(ExtendedAttributeHash, NameThenValueWords) {
  // For each name byte the hash rotates left by 5 and is XORed with the byte: 0x61, then 0xC42,
  // then 0x18823.
  EXPECT_EQ(ExtendedAttribute("abc", 1, {}).hash(), 0x00018823u);
  // The value is padded with zeros to 32-bit words, and each one follows a 16-bit rotation.
  // 0x00018823 rotates to 0x88230001, and XOR with word 1 clears the last bit.
  EXPECT_EQ(ExtendedAttribute("abc", 1, {0x01}).hash(), 0x88230000u);
}

TEST(XattrPlacement, InodeUntilFullThenBlock) {
  // 88 bytes of attributes fit the 96-byte area (4 for the magic, 4 for the end).
  FileXattrsState state(17, 96, 4096);
  state.add(ExtendedAttribute("system.data", {}));       // 20
  state.add(ExtendedAttribute("a", 1, Bytes(48, 'v')));  // 68 more: 88 in all
  // 88 + 4 + 4 is exactly 96, so an area filled to its last byte is still accepted.
  EXPECT_EQ(state.inlineAttributes().size(), 2u);
  state.add(ExtendedAttribute("b", 1, {}));  // 20 more would be 108
  state.add(ExtendedAttribute("c", 1, {}));  // later, smaller ones follow it
  EXPECT_EQ(state.inlineAttributes().size(), 2u);
  EXPECT_EQ(state.blockAttributes().size(), 2u);
}

TEST(XattrPlacement, BlockHoldsAtMostItsSizeLessHeaderAndEnd) {
  // The magic and the end marker use up all 8 bytes, which forces each attribute into the block.
  FileXattrsState state(17, 8, 4096);                       // an inode area with no room
  state.add(ExtendedAttribute("fill", 1, Bytes(92, 'i')));  // 112
  // The limit is 4096 - 32 - 4 = 4060. This entry needs 20 bytes besides its value, so the two
  // attributes fill the block exactly and even an attribute with no value must fail next.
  state.add(ExtendedAttribute("b", 1, Bytes(4060 - 112 - 20, 'b')));
  EXPECT_EQ(state.blockAttributes().size(), 2u);
  try {
    state.add(ExtendedAttribute("c", 1, {}));
    FAIL() << "expected insufficientSpace";
  } catch (const FileXattrsState::Error& error) {
    EXPECT_EQ(error.kind(), FileXattrsState::Error::Kind::insufficientSpace);
    EXPECT_EQ(error.description(), "cannot fit xattr for inode 17");
  }
  // A refused attribute leaves the list as it was.
  EXPECT_EQ(state.blockAttributes().size(), 2u);
}

TEST(XattrWriting, InodeAreaOfTheDataMarker) {
  FileXattrsState state(11, 96, 4096);
  state.add(ExtendedAttribute("system.data", {}));
  Bytes area(96, 0);
  state.writeInlineAttributes(area);
  Bytes expected(96, 0);
  // After the four magic bytes comes the entry: name length 4, index 7 and value offset 0x5C. That
  // is 92, the end of the area counted from the first entry at byte 4, where an empty value sits.
  // The hash stays zero in the inode area, unlike in block entries.
  const Bytes prefix{0x00, 0x00, 0x02, 0xEA, 0x04, 0x07, 0x5C, 0x00, 0,    0,    0, 0, 0, 0,
                     0,    0,    0,    0,    0,    0,    0x64, 0x61, 0x74, 0x61, 0, 0, 0, 0};
  std::copy(prefix.begin(), prefix.end(), expected.begin());
  EXPECT_EQ(area, expected);
}

TEST(XattrWriting, BlockEntriesSortedByIndexLengthAndName) {
  FileXattrsState state(11, 8, 4096);  // an inode area too small for anything
  // Added out of order on purpose. Index 0 puts "z" first, and length is compared before text, so
  // "b" comes ahead of "aa".
  state.add(ExtendedAttribute("b", 1, valueOf("1")));
  state.add(ExtendedAttribute("a", 1, valueOf("22")));
  state.add(ExtendedAttribute("aa", 1, valueOf("333")));
  state.add(ExtendedAttribute("z", 0, valueOf("4444")));
  Bytes block(4096, 0);
  state.writeBlockAttributes(block);
  // The header starts with the magic, followed by a reference count of 1, a block count of 1 and a
  // zero hash.
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 16),
            (Bytes{0x00, 0x00, 0x02, 0xEA, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Entries begin after the 32-byte header, while value offsets count from the start of the block,
  // hence the 0.
  const auto parsed = FileXattrsState::read(block, 32, 0);
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0], ExtendedAttribute("z", 0, valueOf("4444")));
  EXPECT_EQ(parsed[1], ExtendedAttribute("a", 1, valueOf("22")));
  EXPECT_EQ(parsed[2], ExtendedAttribute("b", 1, valueOf("1")));
  EXPECT_EQ(parsed[3], ExtendedAttribute("aa", 1, valueOf("333")));
  // Block entries carry their hash; the first value ends at the end of the block.
  const XAttrEntry first(std::span<const std::uint8_t>(block).subspan(32, 16));
  EXPECT_EQ(first.hash, ExtendedAttribute("z", 0, valueOf("4444")).hash());
  // Values are packed from the end towards the entries, so the first four-byte value starts at
  // 4092.
  EXPECT_EQ(first.valueOffset, 4096 - 4);
}

TEST(XattrWriting, InodeAreaReadsBack) {
  FileXattrsState state(11, 96, 4096);
  state.add(ExtendedAttribute("system.data", {}));
  // This constructor splits the full name into index 1 and "k", which is what the parsed attribute
  // is compared with.
  state.add(ExtendedAttribute("user.k", valueOf("value")));
  Bytes area(96, 0);
  state.writeInlineAttributes(area);
  // In the inode area both the entries and the value offsets start after the 4-byte magic.
  const auto parsed = FileXattrsState::read(area, 4, 4);
  ASSERT_EQ(parsed.size(), 2u);
  // Inline entries keep the order in which they were added; sorting by index would have put this
  // one before "system.data".
  EXPECT_EQ(parsed[1], ExtendedAttribute("k", 1, valueOf("value")));
}

// add() accepts these names, and the error appears only when the block is written. An empty suffix
// is invalid, and 256 characters exceed what the one-byte name length can hold.
TEST(XattrWriting, BadNamesAreRefusedWhenWritten) {
  struct Case {
    ExtendedAttribute attribute;
    FileXattrsState::Error::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {ExtendedAttribute("user.", {}), FileXattrsState::Error::Kind::invalidXAttr,
       "invalid extended attribute "},
      {ExtendedAttribute(std::string(256, 'n'), 1, {}), FileXattrsState::Error::Kind::invalidXAttr,
       "invalid extended attribute " + std::string(256, 'n')},
      {ExtendedAttribute("caf\xc3\xa9", 1, {}), FileXattrsState::Error::Kind::convertAsciiString,
       "cannot convert string caf\xc3\xa9 to a list of ASCII characters"},
  };
  for (const auto& [attribute, kind, text] : cases) {
    FileXattrsState state(11, 8, 4096);
    state.add(attribute);
    Bytes block(4096, 0);
    try {
      state.writeBlockAttributes(block);
      ADD_FAILURE() << "expected an error for " << attribute.name;
    } catch (const FileXattrsState::Error& error) {
      EXPECT_EQ(error.kind(), kind);
      EXPECT_EQ(error.description(), text);
    }
  }
}

TEST(XattrParsing, EmptyAreasAndDamagedEntries) {
  EXPECT_TRUE(FileXattrsState::read(Bytes(96, 0), 4, 4).empty());
  // An entry whose value would run past the end ends the parse.
  Bytes area(96, 0);
  // The value offset 200 counts from byte 4, so the 8-byte value would start at 204 in a 96-byte
  // area.
  const Bytes entry{4, 1, 200, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 'n', 'a', 'm', 'e'};
  std::copy(entry.begin(), entry.end(), area.begin() + 4);
  EXPECT_TRUE(FileXattrsState::read(area, 4, 4).empty());
  area[4 + 16] = 0xC3;
  // Offset 0 brings the value back inside the area, so the entry no longer ends the parse quietly
  // and its non-ASCII name byte raises the error.
  area[4 + 2] = 0;
  EXPECT_THROW(FileXattrsState::read(area, 4, 4), FileXattrsState::Error);
  // An entry needs 16 bytes, and one too few throws the general EXT4 error instead of the
  // attribute one.
  EXPECT_THROW(XAttrEntry(Bytes(15, 0)), VantrelEXT4::EXT4::Error);
}

TEST(XattrErrors, Texts) {
  using Error = FileXattrsState::Error;
  EXPECT_EQ(Error::malformedXattrBuffer().description(), "malformed extended attribute buffer");
  EXPECT_EQ(Error::nonAsciiXattrName().description(), "extended attribute name contains non-ASCII bytes");
  EXPECT_EQ(Error::missingXAttrHeader().description(), "missing header for extended attribute entry");
}

}  // namespace
