// Whole images, judged from outside: e2fsck must find nothing to fix,
// dumpe2fs must show the layout's values, and the kernel, through a read-only
// loop mount, must give back the tree the image was made from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ImageJudge.h"
#include "SourceFiles.h"
#include "Streams.h"
#include "TestSupport.h"
#include "TreeCopy.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/LittleEndian.h"

namespace {

namespace fs = std::filesystem;
using ext4test::MiB;
using ext4test::randomBytes;
using ext4test::setXattr;
using ext4test::writeBytes;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;
using ext4test::expectCleanImage;
using ext4test::superblockSummary;

// Reads records straight from an image file, for the values no tool prints.
class RawImage {
 public:
  // The primary superblock lies 1024 bytes into an ext4 image whatever the block size. It is
  // loaded first because group() and inode() take the block size and the inodes per group from it.
  explicit RawImage(const fs::path& path) : file_(path, std::ios::binary) {
    superBlock_ = load<SuperBlock>(1024);
  }
  const SuperBlock& superBlock() const { return superBlock_; }
  std::uint64_t blockSize() const { return superBlock_.blockSize(); }
  // The descriptor table starts in the block after the superblock's. With 1 KiB blocks
  // firstDataBlock is 1 and the table is at block 2; with 4 KiB blocks it is 0 and the table is at
  // block 1. Descriptors are 32 bytes each here, without the 64-bit halves.
  GroupDescriptor group(std::uint32_t g) {
    return load<GroupDescriptor>((superBlock_.firstDataBlock + 1) * blockSize() + 32 * g);
  }
  // Inode numbers start at 1, so the number less one is split into group and index. With 8192
  // inodes per group, inode 11 is index 10 of group 0, 2560 bytes into that group's table of
  // 256-byte inodes.
  Inode inode(std::uint32_t number) {
    const auto group = (number - 1) / superBlock_.inodesPerGroup;
    const auto index = (number - 1) % superBlock_.inodesPerGroup;
    return load<Inode>(this->group(group).inodeTableLow * blockSize() + std::uint64_t{index} * 256);
  }
  // Callers ask for ranges inside the image: a read past its end puts the stream in a failed state
  // and leaves the zeros the vector started with.
  std::vector<std::uint8_t> bytes(std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> data(count);
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(count));
    return data;
  }
  // T must have exactly its on-disk size, since sizeof(T) decides how many bytes are read and
  // decoded.
  template <class T>
  T load(std::uint64_t offset) {
    return loadLittleEndian<T>(bytes(offset, sizeof(T)));
  }

 private:
  std::ifstream file_;
  SuperBlock superBlock_;
};

// The journal's own structures are big-endian, unlike the rest of ext4, so they cannot go through
// loadLittleEndian. Each high byte is widened before its shift, so a leading 0xC0 does not run
// into the sign bit of an int. The caller provides at least offset + 4 bytes.
std::uint32_t bigEndianWord(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// The 60-byte block field of an inode with extents is the root of its extent tree: a 12-byte
// header, then room for four 12-byte entries.
ExtentHeader extentHeaderOf(const Inode& inode) {
  return loadLittleEndian<ExtentHeader>(inode.block);
}
template <class Entry>
Entry extentEntryOf(const Inode& inode, std::size_t index) {
  // The + 1 steps over the header, so entry 0 is at byte 12. The caller picks the type from the
  // header's depth: ExtentLeaf at depth 0, ExtentIndex above it.
  return loadLittleEndian<Entry>(std::span<const std::uint8_t>(inode.block).subspan(12 * (index + 1)));
}

void setTimes(const fs::path& path, timespec access, timespec modification) {
  const timespec times[2] = {access, modification};
  // The link itself is stamped, not its target: most links of the edge tree dangle, and following
  // one of those would fail with ENOENT.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
}

void setOwner(const fs::path& path, uid_t uid, gid_t gid) {
  // Giving files to other users needs privilege. Without it the source tree simply keeps the
  // caller's ids.
  if (!testsupport::isRoot()) return;
  if (::lchown(path.c_str(), uid, gid) != 0)
    throw std::system_error(errno, std::generic_category(), "lchown");
}

// Gives every entry below `root` its own access and modification times, taken
// in turn from times the encoding must carry exactly: fractions of a second,
// before 1970, after 2038. Children first, since adding entries touches a
// directory's times.
void stampTimes(const fs::path& root) {
  // Nanoseconds count forward even before 1970: {-100000001, 750000000} is 100000000.25 seconds
  // before the epoch. 2147483648 is the first second that a signed 32-bit field cannot hold.
  static const std::vector<timespec> samples{{1700000000, 500000000}, {-100000001, 750000000},
                                             {3000000000, 250000000}, {2147483648, 0},
                                             {86400, 125000000},      {1234567890, 0}};
  std::vector<fs::path> entries;
  // The walk yields a directory before its contents, so the reversed list has children first. It
  // is finished before the first stamp because reading a directory can itself move its access
  // time. The root is not in the list and links to directories are not followed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
  std::size_t index = 0;
  // The two times of an entry are neighbouring samples and so differ; the sixth entry takes
  // 1234567890 for access and wraps to 1700000000.5 for modification. An inode with several names
  // keeps the times of whichever name is stamped last.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry, ++index)
    setTimes(*entry, samples[index % samples.size()], samples[(index + 1) % samples.size()]);
}

// A tree that reaches the formatter's edges.
void buildEdgeTree(const fs::path& root) {
  fs::create_directories(root / "files");
  writeBytes(root / "files/empty", "");
  writeBytes(root / "files/one", "x");
  writeBytes(root / "files/block", std::string(4096, 'b'));
  writeBytes(root / "files/block-and-one", std::string(4097, 'c'));
  writeBytes(root / "files/random", randomBytes(300001, 7));
  writeBytes(root / "files/setuid", "#!/bin/sh\n", fs::perms(04755));
  writeBytes(root / "files/private", "secret", fs::perms(0600));
  setOwner(root / "files/private", 1000, 1000);
  writeBytes(root / "files/big-ids", "ids", fs::perms(0640));
  // Both ids exceed 16 bits, so the inode must carry their high halves: 100000 is 1 × 65536 +
  // 34464 and 200000 is 3 × 65536 + 3392.
  setOwner(root / "files/big-ids", 100000, 200000);
  fs::create_directory(root / "files/sticky");
  fs::permissions(root / "files/sticky", fs::perms(01777));
  fs::create_directory(root / "files/setgid");
  fs::permissions(root / "files/setgid", fs::perms(02750));

  // Several hundred entries: the directory spans several blocks.
  fs::create_directory(root / "many");
  // Every 60th entry is a directory, giving 10 directories and 590 files. A 28-byte file name
  // takes a 36-byte record, so the files alone need 21240 bytes, more than five 4 KiB blocks.
  for (int i = 0; i < 600; ++i) {
    char name[32];
    if (i % 60 == 0) {
      std::snprintf(name, sizeof name, "dir-%03d", i);
      fs::create_directory(root / "many" / name);
      writeBytes(root / "many" / name / "inside", name);
    } else {
      std::snprintf(name, sizeof name, "entry-with-a-longer-name-%03d", i);
      writeBytes(root / "many" / name, name);
    }
  }

  fs::create_directory(root / "links");
  // A target shorter than 60 bytes is kept in the inode's block field; one of 60 or more gets a
  // data block. The pair of 59 and 60 sits on both sides of that limit.
  fs::create_symlink(std::string(59, 's'), root / "links/short59");
  fs::create_symlink(std::string(60, 'l'), root / "links/long60");
  fs::create_symlink("../" + std::string(300, 'v'), root / "links/long300");
  fs::create_symlink("../files", root / "links/to-files");

  fs::create_directories(root / "hard/sub");
  writeBytes(root / "hard/a", randomBytes(9000, 3));
  fs::create_hard_link(root / "hard/a", root / "hard/sub/b");
  // The third name lies in another directory, so the copy has to recognise the inode across
  // directories and not just among siblings.
  fs::create_hard_link(root / "hard/a", root / "files/also-a");

  fs::create_directories(root / "xattrs/dir");
  writeBytes(root / "xattrs/inline", "i");
  setXattr(root / "xattrs/inline", "user.small", "v");
  writeBytes(root / "xattrs/block", "b");
  // These two values cannot fit in a 256-byte inode, so they need the separate attribute block,
  // which must hold both. The file "both" below mixes a small attribute with one that is too big
  // for the inode.
  setXattr(root / "xattrs/block", "user.big1", std::string(1000, '1'));
  setXattr(root / "xattrs/block", "user.big2", std::string(1500, '2'));
  writeBytes(root / "xattrs/both", "both");
  setXattr(root / "xattrs/both", "user.s", "s");
  setXattr(root / "xattrs/both", "user.big", std::string(2000, 'B'));
  setXattr(root / "xattrs/dir", "user.d", "dir value");
  // Setting attributes in the trusted namespace takes CAP_SYS_ADMIN.
  if (testsupport::isRoot()) setXattr(root / "xattrs/dir", "trusted.t", "trusted value");
  // Stamping comes last, since each file, link or directory made above changes the times of its
  // parent.
  stampTimes(root);
}

class ImageTest : public ::testing::Test {
 protected:
  fs::path image() const { return work / "image.ext4"; }

  // e2fsck always; the kernel's view of the image only as root.
  void expectImageHolds(const fs::path& tree) {
    expectCleanImage(image());
    // The skip returns from this helper only and the calling test runs on, so tests call it as
    // their last step.
    if (!testsupport::isRoot()) GTEST_SKIP() << "reading the image back needs root (loop mount)";
    ext4test::MountedImage mounted(image());
    EXPECT_GT(ext4test::expectSameTree(tree, mounted.path()), 1u);
  }

  // A new fixture is built for each test, so both directories start fresh. The image is kept apart
  // from the source, or it would be part of the tree copied into it.
  ext4test::SourceDirectory source;
  testsupport::TemporaryDirectory work;
};

TEST_F(ImageTest, FreshImageLayout) {
  // 512 MiB in 4 KiB blocks is 131072 blocks, or four groups of 32768. The image is complete only
  // after close(), so the checks come after it.
  Formatter(image().string(), 4096, 512 * MiB).close();
  expectCleanImage(image());
  EXPECT_EQ(fs::file_size(image()), 536870912u);
  const auto summary = superblockSummary(image());
  EXPECT_EQ(summary.at("Block count"), "131072");
  // 131072 less 518 used blocks in group 0 and 514 in each of the other three: 131072 - 518 - 1542
  // = 129012.
  EXPECT_EQ(summary.at("Free blocks"), "129012");
  EXPECT_EQ(summary.at("Inode count"), "32768");
  EXPECT_EQ(summary.at("Free inodes"), "32757");
  EXPECT_EQ(summary.at("Inodes per group"), "8192");
  EXPECT_EQ(summary.at("Block size"), "4096");
  EXPECT_EQ(summary.at("Filesystem features"),
            "ext_attr sparse_super2 filetype extent flex_bg large_file huge_file extra_isize");

  RawImage raw(image());
  const auto group0 = raw.group(0);
  // 8192 inodes of 256 bytes fill 512 blocks, so the table covers blocks 35 to 546 and the two
  // bitmaps follow it.
  EXPECT_EQ(group0.inodeTableLow, 35u);
  EXPECT_EQ(group0.blockBitmapLow, 547u);
  EXPECT_EQ(group0.inodeBitmapLow, 548u);
  // The 518 are the 512 table blocks, two bitmaps, the superblock's block, one descriptor block,
  // and one block each for the root and lost+found.
  EXPECT_EQ(group0.freeBlocksCountLow, 32768 - 518);
  // The first ten inodes are reserved and lost+found is the eleventh. The two directories counted
  // below are the root and lost+found.
  EXPECT_EQ(group0.freeInodesCountLow, 8192 - 11);
  EXPECT_EQ(group0.usedDirsCountLow, 2);
  for (std::uint32_t g = 1; g < 4; ++g) {
    // These groups hold no superblock copy, so the table begins at the group's first block. Table
    // and bitmaps make up the 514 used blocks.
    EXPECT_EQ(raw.group(g).inodeTableLow, g * 32768);
    EXPECT_EQ(raw.group(g).freeBlocksCountLow, 32768 - 514);
  }
  EXPECT_EQ(extentEntryOf<ExtentLeaf>(raw.inode(2), 0).startLow, 33u);
  EXPECT_EQ(extentEntryOf<ExtentLeaf>(raw.inode(11), 0).startLow, 34u);
  EXPECT_EQ(raw.superBlock().lpfInode, 11u);
  EXPECT_EQ(raw.superBlock().featureCompat, 0x208u);
  EXPECT_EQ(raw.superBlock().journalInum, 0u);
}

struct JournalCase {
  std::string name;
  // Without a value the image gets no journal. That differs from the default configuration, which
  // gives a journal but names no data mode, so both expect "(none)" as mount options.
  std::optional<JournalConfig> journal;
  std::string defaultMountOptions;
};

class JournalImageTest : public ImageTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalImageTest, EdgeTreeReadsBackWhole) {
  buildEdgeTree(source.path());
  Formatter formatter(image().string(), 4096, 64 * MiB, GetParam().journal);
  ext4test::copyTree(formatter, source.path());
  formatter.close();

  const auto summary = superblockSummary(image());
  EXPECT_EQ(summary.at("Default mount options"), GetParam().defaultMountOptions);
  const bool journalled = GetParam().journal.has_value();
  EXPECT_EQ(summary.at("Filesystem features").find("has_journal") != std::string::npos, journalled);
  if (journalled) {
    // dumpe2fs prints this line only for an image with a journal, so it is looked up only then.
    EXPECT_EQ(summary.at("Journal inode"), "8");
  }
  expectImageHolds(source.path());
}

// The cases cover each data mode, with the journal size both given and left to the formatter. The
// names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Journals, JournalImageTest,
    ::testing::Values(
        JournalCase{"none", std::nullopt, "(none)"},
        JournalCase{"default", JournalConfig::defaultConfig(), "(none)"},
        JournalCase{"ordered", JournalConfig{4 * MiB, JournalConfig::JournalMode::ordered},
                    "journal_data_ordered"},
        JournalCase{"writeback", JournalConfig{std::nullopt, JournalConfig::JournalMode::writeback},
                    "journal_data_writeback"},
        JournalCase{"journal", JournalConfig{8 * MiB, JournalConfig::JournalMode::journal}, "journal_data"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImageTest, DefaultJournalSize) {
  Formatter(image().string(), 4096, 512 * MiB, JournalConfig::defaultConfig()).close();
  expectCleanImage(image());
  const auto summary = superblockSummary(image());
  EXPECT_EQ(summary.at("Total journal blocks"), "2048");
  RawImage raw(image());
  const Inode journal = raw.inode(8);
  // A regular file with permissions 0600.
  EXPECT_EQ(journal.mode, 0x8180);
  // The extents flag (0x80000) and the huge-file flag (0x40000). The latter makes blocksLow count
  // filesystem blocks and not 512-byte sectors, hence 2048 below and not 16384.
  EXPECT_EQ(journal.flags, 0xC0000u);
  EXPECT_EQ(journal.blocksLow, 2048u);
  const auto start = extentEntryOf<ExtentLeaf>(journal, 0).startLow;
  // 0x110 bytes reach just past the 16-byte UUID at 0x100, the last field examined here.
  const auto journalSuperBlock = raw.bytes(std::uint64_t{start} * 4096, 0x110);
  // The jbd2 magic number, compared byte by byte in its big-endian order.
  EXPECT_EQ(std::vector<std::uint8_t>(journalSuperBlock.begin(), journalSuperBlock.begin() + 4),
            (std::vector<std::uint8_t>{0xC0, 0x3B, 0x39, 0x98}));
  const auto& uuid = raw.superBlock().uuid;
  EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), journalSuperBlock.begin() + 0x30));
  EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), journalSuperBlock.begin() + 0x100));
  EXPECT_EQ(bigEndianWord(journalSuperBlock, 0x10), 2048u);
  // The transaction limits: 512 is a quarter of the 2048 blocks. For the 1 GiB journal in the next
  // test a quarter would be 65536, and 32768 is expected.
  EXPECT_EQ(bigEndianWord(journalSuperBlock, 0x48), 512u);
  EXPECT_EQ(bigEndianWord(journalSuperBlock, 0x4C), 512u);
  // The superblock keeps a copy of the journal inode's block field. Its first little-endian word
  // joins the extent magic in the low half with the entry count, 1, in the high half. Word 16 is
  // the low half of the journal's size in bytes.
  EXPECT_EQ(raw.superBlock().journalBlocks[0], extentHeaderOf(journal).magic | (std::uint32_t{1} << 16));
  EXPECT_EQ(raw.superBlock().journalBlocks[16], 2048u * 4096);
}

TEST_F(ImageTest, JournalOfOneGibibyteNeedsALeafBlock) {
  // 1 GiB is 262144 blocks, and an extent covers at most 32768, so eight extents are needed where
  // the inode has room for four. They move to a leaf block, which makes blocksLow 262145.
  Formatter(image().string(), 4096, 64 * MiB, JournalConfig{1ULL << 30, std::nullopt}).close();
  expectCleanImage(image());
  const auto summary = superblockSummary(image());
  EXPECT_EQ(summary.at("Total journal blocks"), "262144");
  RawImage raw(image());
  const Inode journal = raw.inode(8);
  EXPECT_EQ(extentHeaderOf(journal).depth, 1);
  EXPECT_EQ(journal.blocksLow, 262145u);
  const auto leaf = extentEntryOf<ExtentIndex>(journal, 0).leafLow;
  const auto node = raw.bytes(std::uint64_t{leaf} * 4096, 12);
  EXPECT_EQ(loadLittleEndian<ExtentHeader>(node).entries, 8);
  // This must stay one statement: the span points into the temporary vector that bytes() returns,
  // which lives only until the statement ends. The 24 bytes are the leaf's header and its first
  // extent.
  const auto start = loadLittleEndian<ExtentLeaf>(
                         std::span<const std::uint8_t>(raw.bytes(std::uint64_t{leaf} * 4096, 24)).subspan(12))
                         .startLow;
  const auto journalSuperBlock = raw.bytes(std::uint64_t{start} * 4096, 0x50);
  EXPECT_EQ(bigEndianWord(journalSuperBlock, 0x48), 32768u);
  EXPECT_EQ(bigEndianWord(journalSuperBlock, 0x4C), 32768u);
  EXPECT_GE(fs::file_size(image()), 64 * MiB + (1ULL << 30));
}

// The journal grows a 1 MiB image of 1 KiB blocks past what one descriptor
// block describes; the descriptor blocks reserved for the minimum size stay
// as they were, and the data after them stays in use.
TEST_F(ImageTest, GrowingPastTheReservedDescriptorArea) {
  // A group of 1 KiB blocks spans 8 MiB, so 300 MiB needs at least 38 groups, while a 1 KiB
  // descriptor block describes 32.
  Formatter formatter(image().string(), 1024, 1 * MiB, JournalConfig{300 * MiB, std::nullopt});
  formatter.create("/file", std::nullopt, 0x81A4);
  formatter.close();
  expectCleanImage(image());
  EXPECT_EQ(superblockSummary(image()).at("Total journal blocks"), "307200");
}

TEST_F(ImageTest, JournalSizeLimits) {
  // 4 MiB is exactly 1024 blocks and passes; one byte less, below, holds only 1023 whole blocks.
  Formatter(image().string(), 4096, 64 * MiB, JournalConfig{4 * MiB, std::nullopt}).close();
  expectCleanImage(image());
  // The constructor accepts the size and close() refuses it, so only close() stands inside the
  // try.
  Formatter tooSmall((work / "small.ext4").string(), 4096, 64 * MiB,
                     JournalConfig{4 * MiB - 1, std::nullopt});
  try {
    tooSmall.close();
    ADD_FAILURE() << "expected journalTooSmall";
  } catch (const Formatter::Error& error) {
    EXPECT_EQ(error.description(),
              "requested journal size 4194303 bytes is too small; minimum is 1024 blocks "
              "(JBD2_MIN_JOURNAL_BLOCKS)");
  }
}

// More than four extents: a file of 4 × 32768 + 1 blocks of 1 KiB.
TEST_F(ImageTest, LargeFileNeedsAnExtentTree) {
  // Ending 100 bytes short of a block boundary leaves the last of the 131073 blocks partly filled.
  // That block is also the one that needs a fifth extent.
  const std::uint64_t size = (4 * 32768 + 1) * 1024ULL - 100;
  fs::create_directory(source / "big");
  {
    ext4test::PatternStream pattern(size);
    // The stream must be closed before stampTimes: data flushed later would move the file's
    // modification time again.
    std::ofstream out(source / "big/file", std::ios::binary);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (ssize_t n; (n = pattern.read(chunk.data(), chunk.size())) > 0;)
      out.write(reinterpret_cast<const char*>(chunk.data()), n);
  }
  stampTimes(source.path());
  Formatter formatter(image().string(), 1024, 4 * MiB);
  ext4test::copyTree(formatter, source.path());
  // The same once more, removed again: its data and its leaf block are freed.
  ext4test::PatternStream again(size);
  formatter.create("/gone", std::nullopt, 0x81A4, FileTimestamps(), &again);
  formatter.unlink("/gone");
  formatter.close();

  RawImage raw(image());
  const Inode inode = raw.inode(formatter.tree().lookup("/big/file")->inode);
  EXPECT_EQ(extentHeaderOf(inode).depth, 1);
  EXPECT_EQ(extentHeaderOf(inode).entries, 1);
  const auto leaf = extentEntryOf<ExtentIndex>(inode, 0).leafLow;
  // The 12-byte header, the five 12-byte extents and the four bytes after them.
  const auto node = raw.bytes(std::uint64_t{leaf} * 1024, 12 + 5 * 12 + 4);
  const auto header = loadLittleEndian<ExtentHeader>(node);
  EXPECT_EQ(header.entries, 5);
  // A 1 KiB block has room for (1024 - 12) / 12 = 84 whole entries.
  EXPECT_EQ(header.max, 84);
  EXPECT_EQ(loadLittleEndian<ExtentTail>(std::span<const std::uint8_t>(node).subspan(72)).checksum, 131072u);
  // The data blocks plus the leaf block.
  EXPECT_EQ(inode.blocksLow, 4 * 32768 + 1 + 1u);
  expectImageHolds(source.path());
}

TEST_F(ImageTest, RemovalsAndReplacementsLeaveAConsistentImage) {
  // The source describes the final state. The formatter first gets an older, conflicting state,
  // which the copy and the removals must turn into exactly this tree.
  fs::create_directories(source / "keep");
  writeBytes(source / "keep/file", "final contents");
  fs::create_directories(source / "hard");
  writeBytes(source / "hard/x", randomBytes(20000, 11));
  fs::create_hard_link(source / "hard/x", source / "hard/y");
  fs::create_symlink("target", source / "swap");
  fs::create_directories(source / "dir-over-link");
  writeBytes(source / "dir-over-link/file", "f");
  fs::create_directories(source / "wh");
  writeBytes(source / "wh/kept", "k");
  stampTimes(source.path());

  Formatter formatter(image().string(), 4096, 16 * MiB);
  // A directory over a directory keeps the first one's times: make those the tree's.
  for (const std::string directory : {"keep", "wh"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((source / directory).c_str(), &status), 0);
    formatter.create("/" + directory, std::nullopt, 0x41ED,
                     FileTimestamps(ext4test::dateOf(status.st_atim), ext4test::dateOf(status.st_mtim),
                                    ext4test::dateOf(status.st_mtim)));
  }
  // What the tree copy replaces or a whiteout removes.
  ext4test::BytesStream old(std::string(50000, 'o'));
  // The replaced file had 13 data blocks and an attribute too big for its inode; all of that must
  // be released, or e2fsck finds blocks in use that no inode owns.
  formatter.create("/keep/file", std::nullopt, 0x81A4, FileTimestamps(), &old, std::nullopt, std::nullopt,
                   Formatter::Xattrs{{"user.big", std::vector<std::uint8_t>(3000, 'x')}});
  // Here a directory with contents gives way to a symbolic link; on the next line a link gives way
  // to a directory.
  formatter.create("/swap/sub/file", std::nullopt, 0x81A4);
  formatter.create("/dir-over-link", FilePath("somewhere"), 0xA1FF);
  formatter.create("/wh/a/b/c", std::nullopt, 0x81A4);
  // A 300-byte target has a data block of its own, which the unlink must free as well.
  formatter.create("/wh/long", FilePath(std::string(300, 'l')), 0xA1FF);
  ext4test::copyTree(formatter, source.path());
  // The copy does not remove what the source lacks, so these go by hand. Unlinking /wh/a takes the
  // whole subtree with it and leaves /wh/kept.
  formatter.unlink("/wh/a");
  formatter.unlink("/wh/long");

  // A file with three names loses two of them, its owning name first.
  ext4test::BytesStream gone(std::string(70000, 'g'));
  formatter.create("/gone/owner", std::nullopt, 0x81A4, FileTimestamps(), &gone, std::nullopt, std::nullopt,
                   Formatter::Xattrs{{"user.big", std::vector<std::uint8_t>(3000, 'y')}});
  formatter.link("/gone/second", "/gone/owner");
  formatter.link("/gone/third", "/gone/owner");
  formatter.unlink("/gone/owner");
  formatter.unlink("/gone/second");
  // Inode numbers start at 1 and the list at 0, hence the - 1. One name is left, so the inode must
  // still be alive; removing /gone then drops the last name along with the directory.
  EXPECT_EQ(formatter.inodes()[formatter.tree().lookup("/gone/third")->inode - 1]->linksCount, 1);
  formatter.unlink("/gone");

  // The owning name of hard/x goes and comes back as a link: the inode survives.
  formatter.link("/extra", "/hard/x");
  formatter.unlink("/hard/x");
  formatter.link("/hard/x", "/hard/y");
  // The source has no such name. Its removal brings the inode back to two links, x and y.
  formatter.unlink("/extra");
  formatter.close();
  expectImageHolds(source.path());
}

TEST_F(ImageTest, OpaqueWhiteoutOfTheRoot) {
  Formatter formatter(image().string(), 4096, 16 * MiB);
  formatter.create("/before/file", std::nullopt, 0x81A4);
  // With the flag set, the root loses its children but stays usable, as the next create shows.
  // Even lost+found goes, and the image must still satisfy e2fsck.
  formatter.unlink("/", true);
  EXPECT_EQ(formatter.tree().lookup("/lost+found"), nullptr);
  formatter.create("/after", std::nullopt, 0x41ED);
  formatter.close();
  expectCleanImage(image());
}

class BlockSizeImageTest : public ImageTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(BlockSizeImageTest, SmallTreeReadsBack) {
  fs::create_directories(source / "d/e");
  writeBytes(source / "d/e/f", randomBytes(10000, 5));
  writeBytes(source / "d/g", "");
  fs::create_symlink(std::string(80, 't'), source / "d/long");
  writeBytes(source / "x", "x");
  // Half a block is 512, 1024 or 2048 bytes: too big for the inode at each size, yet within one
  // attribute block.
  setXattr(source / "x", "user.big", std::string(GetParam() / 2, 'v'));
  fs::create_hard_link(source / "d/e/f", source / "d/h");
  stampTimes(source.path());
  Formatter formatter(image().string(), GetParam(), 2 * MiB);
  ext4test::copyTree(formatter, source.path());
  formatter.close();
  EXPECT_EQ(superblockSummary(image()).at("Block size"), std::to_string(GetParam()));
  expectImageHolds(source.path());
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BlockSizeImageTest, ::testing::Values(1024u, 2048u, 4096u));

TEST_F(ImageTest, TinyMinimumSizeGrowsToOneGroup) {
  // A minimum of one byte is rounded up to a whole group: 32768 blocks of 4 KiB, or 128 MiB.
  Formatter formatter(image().string(), 4096, 1);
  formatter.close();
  EXPECT_EQ(fs::file_size(image()), 128 * MiB);
  EXPECT_EQ(formatter.size(), 128 * MiB);
  EXPECT_EQ(superblockSummary(image()).at("Block count"), "32768");
  expectCleanImage(image());
}

TEST_F(ImageTest, DataBeyondTheMinimumSizeGrowsTheImage) {
  Formatter formatter(image().string(), 4096, 1 * MiB);
  // 200 MiB of data does not fit in one 128 MiB group, so the image ends at two whole groups, 256
  // MiB.
  ext4test::PatternStream data(200 * MiB);
  formatter.create("/big", std::nullopt, 0x81A4, FileTimestamps(), &data);
  formatter.close();
  EXPECT_EQ(fs::file_size(image()), 256 * MiB);
  EXPECT_EQ(superblockSummary(image()).at("Block count"), "65536");
  expectCleanImage(image());
}

TEST_F(ImageTest, DirectoryBlocksAndNameLengths) {
  Formatter formatter(image().string(), 4096, 16 * MiB);
  // With 8-byte names (16-byte entries) a block holds 253 of them after "." and "..".
  for (int i = 0; i < 254; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/d/%08d", i);
    formatter.create(name, std::nullopt, 0x81A4);
  }
  formatter.create("/" + std::string(255, 'n'), std::nullopt, 0x81A4);
  formatter.close();
  expectCleanImage(image());
  RawImage raw(image());
  const std::uint32_t number = formatter.tree().lookup("/d")->inode;
  const Inode directory = raw.inode(number);
  EXPECT_EQ(directory.size(), 2u * 4096);
  const auto first = extentEntryOf<ExtentLeaf>(directory, 0).startLow;
  // After the 24 bytes of "." and "..", 253 records of 16 bytes end at byte 4072. The remaining 24
  // bytes must still belong to a record, here one with inode 0, which marks it unused. The 254th
  // name goes into the second block.
  const auto closing = raw.load<DirectoryEntry>(std::uint64_t{first} * 4096 + 24 + 253 * 16);
  EXPECT_EQ(closing.inode, 0u);
  EXPECT_EQ(closing.recordLength, 24);
  // The root holds ".", "..", "lost+found" (20 bytes), "d" (12) and then the long name.
  const auto longName = raw.load<DirectoryEntry>(
      std::uint64_t{extentEntryOf<ExtentLeaf>(raw.inode(2), 0).startLow} * 4096 + 24 + 20 + 12);
  EXPECT_EQ(longName.nameLength, 255);
  // The 8-byte record header plus 255 name bytes is 263, rounded up to a multiple of four.
  EXPECT_EQ(longName.recordLength, 264);
}

// Refused when the entry is made, before its data is written, not at close.
TEST_F(ImageTest, NamesLongerThan255BytesAreRefusedAtTheirEntry) {
  Formatter formatter(image().string(), 4096, 16 * MiB);
  // The second path has the long name as a parent directory. The error quotes the offending
  // component, not the whole path, so both give the same message.
  for (const std::string path : {"/" + std::string(256, 'n'), "/" + std::string(256, 'n') + "/below"}) {
    try {
      formatter.create(path, std::nullopt, 0x81A4);
      ADD_FAILURE() << "expected invalidName";
    } catch (const Formatter::Error& error) {
      EXPECT_EQ(error.description(), "'" + std::string(256, 'n') + "' is an invalid name");
    }
  }
  // A refused entry must leave the formatter usable and nothing half made behind.
  formatter.close();
  expectCleanImage(image());
}

// Enough inodes for two groups: the layout takes 24576 inodes per group.
TEST_F(ImageTest, ManyInodesSpanSeveralGroups) {
  Formatter formatter(image().string(), 4096, 1 * MiB);
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 1000; ++f)
      formatter.create("/d" + std::to_string(d) + "/f" + std::to_string(f), std::nullopt, 0x81A4);
  formatter.close();
  expectCleanImage(image());
  const auto summary = superblockSummary(image());
  EXPECT_EQ(summary.at("Inodes per group"), "24576");
  EXPECT_EQ(summary.at("Inode count"), "49152");
  // 40000 files, 40 directories, the ten reserved inodes and lost+found make 40051, more than one
  // group of 24576 holds.
  EXPECT_EQ(summary.at("Free inodes"), std::to_string(49152 - 40051));
  if (!testsupport::isRoot()) GTEST_SKIP() << "reading the image back needs root (loop mount)";
  ext4test::MountedImage mounted(image());
  EXPECT_TRUE(fs::is_regular_file(mounted.path() / "d39/f999"));
  EXPECT_EQ(testsupport::namesIn(mounted.path() / "d20").size(), 1000u);
}

}  // namespace
