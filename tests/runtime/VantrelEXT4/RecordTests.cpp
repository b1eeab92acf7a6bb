// Byte images of the on-disk records and the helpers that move them.
#include <gtest/gtest.h>

#include <vector>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/LittleEndian.h"
#include "VantrelEXT4/Types.h"

namespace {

using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;

// Copies inside the callback, so the result owns its bytes and doesn't rely on the span after
// withUnsafeLittleEndianBytes returns.
template <class T>
std::vector<std::uint8_t> bytesOf(const T& value) {
  return withUnsafeLittleEndianBytes(value, [](std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

// Takes the half-open range from offset to offset + count. Nothing is checked here, so callers
// must keep offset + count within bytes.size().
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t count) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

TEST(SuperBlockRecord, DefaultIsZeroButTheDescriptorSize) {
  const auto bytes = bytesOf(SuperBlock());
  ASSERT_EQ(bytes.size(), 1024u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte 0xFE is the low byte of a little-endian field holding 32, the length of a
    // GroupDescriptor record. Every other byte of a fresh superblock must be zero.
    const std::uint8_t expected = i == 0xFE ? 0x20 : 0;
    EXPECT_EQ(bytes[i], expected) << "byte " << i;
  }
}

// Checks fields from the front, middle and later part of the record, since a missing or wrongly
// sized member shifts everything after it.
TEST(SuperBlockRecord, MagicAndFieldsAtTheirOffsets) {
  SuperBlock superBlock;
  superBlock.magic = SuperBlockMagic;
  superBlock.blocksCountHigh = 0x01020304;
  superBlock.lpfInode = 11;
  superBlock.journalBlocks[16] = 0xAABBCCDD;
  const auto bytes = bytesOf(superBlock);
  EXPECT_EQ(slice(bytes, 0x38, 2), (std::vector<std::uint8_t>{0x53, 0xEF}));
  EXPECT_EQ(slice(bytes, 0x150, 4), (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(slice(bytes, 0x268, 4), (std::vector<std::uint8_t>{11, 0, 0, 0}));
  // The last journalBlocks element starts at 0x10C + 0x40 = 0x14C and so ends right where
  // blocksCountHigh begins, at 0x150.
  EXPECT_EQ(slice(bytes, 0x10C + 16 * 4, 4), (std::vector<std::uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_EQ(loadLittleEndian<SuperBlock>(bytes).blocksCountHigh, 0x01020304u);
}

// The size is 1024 shifted left by the logarithm, so 2 gives 4096. Shifting a 32-bit value by 32
// or more is undefined in C++, so the last two cases fix the answer at zero instead.
TEST(SuperBlockRecord, BlockSizeFromItsLogarithm) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{
      {0, 1024}, {1, 2048}, {2, 4096}, {32, 0}, {33, 0}};
  for (const auto& [logarithm, size] : cases) {
    SuperBlock superBlock;
    superBlock.logBlockSize = logarithm;
    EXPECT_EQ(superBlock.blockSize(), size) << "log " << logarithm;
  }
}

TEST(GroupDescriptorRecord, InodeTableAtBytesEightToEleven) {
  // Aggregate initialization follows declaration order, so the distinct values reveal swapped
  // members. Three 32-bit fields fill bytes 0 to 11, and the 16-bit ones start at 12.
  GroupDescriptor descriptor{1, 2, 0x1234, 3, 4, 5, 0, 0, 0, 0, 0, 0};
  const auto bytes = bytesOf(descriptor);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(slice(bytes, 8, 4), (std::vector<std::uint8_t>{0x34, 0x12, 0, 0}));
  EXPECT_EQ(slice(bytes, 12, 6), (std::vector<std::uint8_t>{3, 0, 4, 0, 5, 0}));
}

TEST(InodeRecord, RootDirectory) {
  const Inode root = Inode::Root();
  const auto bytes = bytesOf(root);
  ASSERT_EQ(bytes.size(), 256u);
  // 0x41ED is the directory type 0x4000 combined with permissions 0755.
  EXPECT_EQ(slice(bytes, 0x00, 2), (std::vector<std::uint8_t>{0xED, 0x41}));
  EXPECT_EQ(slice(bytes, 0x1A, 2), (std::vector<std::uint8_t>{0x02, 0x00}));
  EXPECT_EQ(slice(bytes, 0x20, 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x04, 0x00}));
  EXPECT_EQ(slice(bytes, 0x80, 2), (std::vector<std::uint8_t>{0x20, 0x00}));
  // The time comes from the clock, so no exact value can be expected. Comparing the fields, extra
  // words included, shows that one reading serves all four times.
  EXPECT_NE(root.atime, 0u);
  EXPECT_EQ(root.ctime, root.atime);
  EXPECT_EQ(root.mtime, root.atime);
  EXPECT_EQ(root.crtime, root.atime);
  EXPECT_EQ(root.ctimeExtra, root.atimeExtra);
  EXPECT_EQ(root.mtimeExtra, root.atimeExtra);
  EXPECT_EQ(root.crtimeExtra, root.atimeExtra);
  EXPECT_EQ(root.blocksLow, 0u);
  EXPECT_EQ(slice(bytes, 0x28, 60), std::vector<std::uint8_t>(60, 0));
  // The 128-byte base inode plus the 0x20 extra bytes recorded at 0x80 ends at 0xA0. The remaining
  // 256 - 160 = 96 bytes are the room for inline attributes and must start out zero.
  EXPECT_EQ(slice(bytes, 0xA0, 96), std::vector<std::uint8_t>(96, 0));
}

TEST(InodeRecord, ModesAndFileTypes) {
  // The type bits and the octal permissions are combined: 0x8000 with 0644, which is 0x1A4, gives
  // 0x81A4.
  EXPECT_EQ(Inode::Mode(FileModeFlag::IFREG, 0644), 0x81A4);
  EXPECT_EQ(Inode::Mode(FileModeFlag::IFLNK, 0777), 0xA1FF);
  EXPECT_EQ((FileModeFlag::IFDIR | FileModeFlag::IRUSR).rawValue, 0x4100);
  // The type is the value of the top four bits as a whole, not a test of single bits. 0xC000
  // contains the directory bit 0x4000 yet maps to 6, and combinations that name no type, such as
  // 0x7000, map to 0.
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> cases{
      {0x81A4, 1}, {0x41ED, 2}, {0x2000, 3}, {0x6000, 4}, {0x1000, 5}, {0xC000, 6},
      {0xA1FF, 7}, {0x7000, 0}, {0xF000, 0}, {0x0000, 0}, {0x3000, 0}, {0xE000, 0}};
  for (const auto& [mode, type] : cases) EXPECT_EQ(fileType(mode), type) << std::hex << mode;
}

TEST(ExtentRecords, HeaderOfAFullInodeRoot) {
  // The header takes 12 bytes, as does each entry, so a header and four entries fill the inode's
  // 60-byte block area exactly. That is where the maximum of 4 comes from.
  const auto bytes = bytesOf(ExtentHeader{ExtentMagic, 3, 4, 0, 0x11223344});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x0A, 0xF3, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x44, 0x33,
                                              0x22, 0x11}));
  // The 16-bit length and the high half of the start come before its low half, so 40 lands in the
  // last four bytes.
  EXPECT_EQ(bytesOf(ExtentLeaf{32768, 7, 0, 40}),
            (std::vector<std::uint8_t>{0x00, 0x80, 0, 0, 7, 0, 0, 0, 40, 0, 0, 0}));
  EXPECT_EQ(bytesOf(ExtentIndex{5, 0x0100, 0, 0}),
            (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytesOf(ExtentTail{131072}), (std::vector<std::uint8_t>{0, 0, 2, 0}));
  // Four different values make an exchange of the high and low start halves visible after loading.
  const auto leaf = loadLittleEndian<ExtentLeaf>(bytesOf(ExtentLeaf{1, 2, 3, 4}));
  EXPECT_EQ(leaf.startLow, 4u);
  EXPECT_EQ(leaf.startHigh, 3u);
}

TEST(DirectoryEntryRecord, Headers) {
  // A record length of 12 is the smallest multiple of four that holds the 8 header bytes and a
  // one-byte name. The name itself isn't part of this struct.
  EXPECT_EQ(bytesOf(DirectoryEntry{12, 12, 1, fileType(0x81A4)}),
            (std::vector<std::uint8_t>{0x0C, 0, 0, 0, 0x0C, 0, 0x01, 0x01}));
  EXPECT_EQ(bytesOf(DirectoryEntry{11, 12, 10, 2}),
            (std::vector<std::uint8_t>{0x0B, 0, 0, 0, 0x0C, 0, 0x0A, 0x02}));
}

TEST(LittleEndian, LoadingIsBounded) {
  const std::vector<std::uint8_t> bytes{0x78, 0x56, 0x34, 0x12, 0xFF};
  // Only the first four bytes are read and the trailing 0xFF is ignored. An eight-byte load from
  // the same five bytes must throw rather than read past the end.
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(bytes), 0x12345678u);
  EXPECT_THROW(loadLittleEndian<std::uint64_t>(bytes), std::out_of_range);
  EXPECT_EQ(Endian, Endianness::little);
}

TEST(CheckedIntegers, ExactResultsOrViolations) {
  using namespace VantrelEXT4::checked;
  // A 64-bit dividend with a 32-bit divisor gives a 32-bit quotient. 2^32 / 2 fits, but 2^32 / 1
  // is one more than UINT32_MAX. Division by zero is reported with the same exception type.
  EXPECT_EQ(quotient(std::uint64_t{1} << 32, std::uint32_t{2}), 1u << 31);
  EXPECT_THROW(quotient(std::uint64_t{1} << 32, std::uint32_t{1}), std::overflow_error);
  EXPECT_THROW(quotient(std::uint64_t{5}, std::uint32_t{0}), std::overflow_error);
  EXPECT_EQ(remainder(std::uint64_t{10}, std::uint32_t{4}), 2u);
  EXPECT_THROW(remainder(std::uint64_t{10}, std::uint32_t{0}), std::overflow_error);
  EXPECT_EQ(product(std::uint64_t{1} << 40, std::uint32_t{4096}), std::uint64_t{1} << 52);
  // 2^60 * 2^4 is 2^64, one past the largest 64-bit value.
  EXPECT_THROW(product(std::uint64_t{1} << 60, std::uint32_t{16}), std::overflow_error);
  // A negative factor fails beside a 64-bit unsigned operand, whereas a 32-bit one yields a signed
  // result, so 3 * -2 = -6 is valid.
  EXPECT_THROW(product(std::uint64_t{3}, std::int64_t{-1}), std::overflow_error);
  EXPECT_EQ(product(std::uint32_t{3}, std::int64_t{-2}), -6);
  EXPECT_THROW(product(std::uint32_t{3}, INT64_MAX), std::overflow_error);
  EXPECT_EQ(difference(std::uint64_t{5}, std::uint32_t{5}), 0u);
  EXPECT_THROW(difference(std::uint64_t{5}, std::uint32_t{6}), std::overflow_error);
  // A negative right operand is refused outright, although 5 - (-1) = 6 would fit. The sum of 1
  // and -1 below follows the same rule.
  EXPECT_THROW(difference(std::uint32_t{5}, std::int64_t{-1}), std::overflow_error);
  EXPECT_THROW(difference(std::uint32_t{5}, std::int64_t{6}), std::overflow_error);
  EXPECT_EQ(difference(std::uint32_t{5}, std::uint16_t{5}), 0u);
  EXPECT_THROW(difference(std::uint32_t{5}, std::uint16_t{6}), std::overflow_error);
  EXPECT_EQ(sum(UINT32_MAX - 1, std::int64_t{1}), UINT32_MAX);
  EXPECT_THROW(sum(UINT32_MAX, std::int64_t{1}), std::overflow_error);
  EXPECT_THROW(sum(std::uint32_t{1}, std::int64_t{-1}), std::overflow_error);
  // With a signed left operand the result is signed too, so a negative sum is allowed.
  EXPECT_EQ(sum(std::int64_t{-5}, std::uint32_t{3}), -2);
  EXPECT_THROW(sum(INT64_MAX, std::uint32_t{1}), std::overflow_error);
  EXPECT_EQ(sumAsUInt32(std::int64_t{5}, std::uint32_t{3}), 8u);
  // The negative operand is refused even though -1 + 3 = 2 would fit in 32 bits.
  EXPECT_THROW(sumAsUInt32(std::int64_t{-1}, std::uint32_t{3}), std::overflow_error);
  EXPECT_THROW(sumAsUInt32(std::int64_t{UINT32_MAX}, std::uint32_t{1}), std::overflow_error);
  EXPECT_EQ(quotient(std::uint32_t{9}, std::int64_t{2}), 4u);
  EXPECT_THROW(quotient(std::uint32_t{9}, std::int64_t{0}), std::overflow_error);
  // The quotient -3 has no unsigned representation. Fractions are simply cut off, as 9 / 2 = 4
  // shows above.
  EXPECT_THROW(quotient(std::uint32_t{9}, std::int64_t{-3}), std::overflow_error);
}

TEST(CheckedIntegers, Halves) {
  // Each overload splits at half the width of its argument: 32 bits for a 64-bit value, 16 bits
  // for a 32-bit one. The explicit std::uint32_t below selects the narrower overload.
  EXPECT_EQ(hi((std::uint64_t{1} << 32) + 2), 1u);
  EXPECT_EQ(lo((std::uint64_t{1} << 32) + 2), 2u);
  EXPECT_EQ(hi(std::uint32_t{(1u << 16) + 2}), 1u);
  EXPECT_EQ(lo(std::uint32_t{(1u << 16) + 2}), 2u);
}

}  // namespace
