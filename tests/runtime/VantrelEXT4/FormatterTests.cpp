// The formatter's state as entries are made, linked and removed, and its
// refusals. Whole images are judged in ImageTests.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "ImageJudge.h"
#include "SourceFiles.h"
#include "Streams.h"
#include "TestSupport.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Xattrs.h"

namespace {

namespace fs = std::filesystem;
using ext4test::MiB;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;
using Kind = Formatter::Error::Kind;

// Type and permission bits together, as the inode stores them; in octal these are 040755, 0100644
// and 0120777.
constexpr std::uint16_t directoryMode = 0x41ED;
constexpr std::uint16_t fileMode = 0x81A4;
constexpr std::uint16_t symlinkMode = 0xA1FF;

template <class Operation>
void expectFormatterError(Operation operation, Kind kind, const std::string& text) {
  try {
    operation();
    ADD_FAILURE() << "expected: " << text;
  } catch (const Formatter::Error& error) {
    EXPECT_EQ(error.kind(), kind) << error.description();
    EXPECT_EQ(error.description(), text);
  }
}

// Gives each test a new 512 MiB image with 4 KiB blocks. The tests mostly look at the tree and the
// inodes in memory, so they need not close the formatter first.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override { formatter = std::make_unique<Formatter>(image().string(), 4096, 512 * MiB); }

  fs::path image() const { return directory / "image.ext4"; }

  // Throws on a missing path, so the helpers built on it can dereference the result and the
  // failure message names the path.
  Ptr<FileTreeNode> node(const std::string& path) const {
    auto found = formatter->tree().lookup(path);
    if (!found) throw std::runtime_error("no entry at " + path);
    return found;
  }
  // Inode numbers start at 1 and the list at index 0, hence the subtraction. For a hard link this
  // gives the shared inode.
  const Inode& inode(const std::string& path) const { return *formatter->inodes()[node(path)->inode - 1]; }
  // Reaches an inode by number, which still works after its last name is gone or when no name ever
  // led to it.
  const Inode& inodeNumber(std::uint32_t number) const { return *formatter->inodes()[number - 1]; }

  // The stream lives only as long as this call, so create() has to take in the contents before it
  // returns.
  void file(const std::string& path, const std::string& contents = "data",
            const std::optional<Formatter::Xattrs>& xattrs = std::nullopt) {
    ext4test::BytesStream stream(contents);
    formatter->create(path, std::nullopt, fileMode, FileTimestamps(), &stream, std::nullopt, std::nullopt,
                      xattrs);
  }
  // The underscore keeps the name apart from the member that holds the temporary directory.
  void directory_(const std::string& path) { formatter->create(path, std::nullopt, directoryMode); }
  void symlink(const std::string& path, const std::string& target) {
    formatter->create(path, FilePath(target), symlinkMode);
  }

  // Declared before the formatter, so it is destroyed after it: the formatter goes away while the
  // directory with its image still exists.
  testsupport::TemporaryDirectory directory;
  std::unique_ptr<Formatter> formatter;
};

TEST(FormatterConstruction, BlockSizes) {
  testsupport::TemporaryDirectory directory;
  for (const std::uint32_t size : {1024u, 2048u, 4096u})
    EXPECT_NO_THROW(Formatter((directory / "ok").string(), size, 4 * MiB)) << size;
  // 3072 is a multiple of 1024 but not one of the three accepted sizes; 512 and 8192 lie just
  // outside them.
  for (const std::uint32_t size : {512u, 3072u, 8192u}) {
    expectFormatterError([&] { Formatter((directory / "bad").string(), size, 4 * MiB); },
                         Kind::invalidBlockSize,
                         "invalid block size " + std::to_string(size) + ": must be 1024, 2048, or 4096");
  }
  // The block size is refused before the image file is created.
  EXPECT_FALSE(fs::exists(directory / "bad"));
}

TEST(FormatterConstruction, SizesTheBlockCountCannotHold) {
  testsupport::TemporaryDirectory directory;
  const std::uint64_t tooBig = 1024ULL << 32;  // 2^32 blocks of 1 KiB
  expectFormatterError([&] { Formatter((directory / "i").string(), 1024, tooBig); }, Kind::cannotResizeFS,
                       "cannot set filesystem size to 4398046511104 bytes");
  // A size of zero is refused with the same kind as one that is too large.
  expectFormatterError([&] { Formatter((directory / "i").string(), 4096, 0); }, Kind::cannotResizeFS,
                       "cannot set filesystem size to 0 bytes");
  // One byte less leaves 2^32 - 1 whole blocks, the highest count that 32 bits hold.
  EXPECT_NO_THROW(Formatter((directory / "i").string(), 1024, tooBig - 1));
}

TEST(FormatterConstruction, UnopenableImage) {
  expectFormatterError([] { Formatter("/nonexistent-narvo-dir/image", 4096, MiB); }, Kind::notFound,
                       "/nonexistent-narvo-dir/image not found");
}

TEST(FormatterConstruction, ExistingFileIsTruncatedAndReused) {
  testsupport::TemporaryDirectory directory;
  // The old file is longer than the new image and has no zero bytes, so both a missing cut to size
  // and leftover contents would show.
  testsupport::writeFile(directory / "image", std::string(3 * MiB, 'x'));
  Formatter formatter((directory / "image").string(), 4096, MiB);
  EXPECT_EQ(fs::file_size(directory / "image"), MiB);
  // Read while the formatter is still open: construction sets the size but has written no data
  // yet.
  EXPECT_EQ(testsupport::readFile(directory / "image"), std::string(MiB, '\0'));
}

TEST_F(FormatterTest, FreshState) {
  EXPECT_EQ(fs::file_size(image()), 512 * MiB);
  EXPECT_EQ(formatter->blockSize(), 4096u);
  // One bitmap block has 4096 * 8 = 32768 bits, which bounds the blocks and the inodes of a group
  // alike.
  EXPECT_EQ(formatter->blocksPerGroup(), 32768u);
  EXPECT_EQ(formatter->groupsPerDescriptorBlock(), 128u);
  EXPECT_EQ(formatter->maxInodesPerGroup(), 32768u);
  // The image has 131072 blocks, thus four groups, whose descriptors would fit in one block; 32
  // blocks are set aside all the same.
  EXPECT_EQ(formatter->groupDescriptorBlocks(), 32u);
  // Writing starts after block 0 and the 32 descriptor blocks: 33 * 4096 = 135168.
  EXPECT_EQ(formatter->pos(), 135168u);
  EXPECT_EQ(formatter->currentBlock(), 33u);
  // Inodes 1 to 10 are reserved and exist from the start, and /lost+found takes number 11. The
  // first entry a test makes therefore gets 12.
  ASSERT_EQ(formatter->inodes().size(), 11u);
  EXPECT_EQ(node("/lost+found")->inode, 11u);
  EXPECT_EQ(inode("/lost+found").mode, 0x41C0);
  EXPECT_EQ(inode("/lost+found").linksCount, 2);
  EXPECT_EQ(node("/lost+found")->blocks, (BlockRange{0, 0}));
  // A directory starts with two links, its name and its own ".", and each subdirectory adds one
  // through "..". Here /lost+found makes it three; the counts expected in later tests build on
  // this.
  EXPECT_EQ(inode("/").linksCount, 3);
  for (const std::uint32_t reserved : {1u, 3u, 8u, 10u}) EXPECT_EQ(inodeNumber(reserved).mode, 0) << reserved;
}

// An empty path means the root. A "." component is looked up as an ordinary name and not skipped,
// so it finds nothing.
TEST_F(FormatterTest, Lookup) {
  EXPECT_EQ(formatter->tree().lookup("/"), formatter->tree().root);
  EXPECT_EQ(formatter->tree().lookup(""), formatter->tree().root);
  EXPECT_NE(formatter->tree().lookup("/lost+found"), nullptr);
  EXPECT_EQ(formatter->tree().lookup("/lost+found/x"), nullptr);
  EXPECT_EQ(formatter->tree().lookup("/./lost+found"), nullptr);
}

TEST_F(FormatterTest, MissingParentsAreMade) {
  file("/a/b/c");
  EXPECT_EQ(inode("/a").mode, directoryMode);
  EXPECT_EQ(inode("/a/b").mode, directoryMode);
  // Two links of its own, one for /lost+found and one for /a. The file /a/b/c adds nothing to its
  // parent's count.
  EXPECT_EQ(inode("/").linksCount, 4);
  EXPECT_EQ(inode("/a").linksCount, 3);
  EXPECT_EQ(inode("/a/b").linksCount, 2);
  EXPECT_EQ(inode("/a/b/c").linksCount, 1);
  // Parents are numbered before their children: /a gets 12, /a/b 13 and the file 14.
  EXPECT_EQ(node("/a/b/c")->inode, 14u);
}

// Ids wider than 16 bits are split over two fields: 0x12345 is stored as 0x2345 with 0x1 in the
// high half. Both halves must be inherited, also by /owned/deep, which is made only as a missing
// parent.
TEST_F(FormatterTest, OwnersAreGivenOrInherited) {
  formatter->create("/owned", std::nullopt, directoryMode, FileTimestamps(), nullptr, 0x12345, 0x6789A);
  file("/owned/inherits");
  file("/owned/deep/inherits");
  for (const std::string path : {"/owned", "/owned/inherits", "/owned/deep", "/owned/deep/inherits"}) {
    EXPECT_EQ(inode(path).uid, 0x2345) << path;
    EXPECT_EQ(inode(path).uidHigh, 0x1) << path;
    EXPECT_EQ(inode(path).gid, 0x789A) << path;
    EXPECT_EQ(inode(path).gidHigh, 0x6) << path;
  }
}

TEST_F(FormatterTest, DirectoryOverDirectoryChangesModeAndOwnerOnly) {
  formatter->create("/d", std::nullopt, directoryMode,
                    FileTimestamps(std::nullopt, Date::fromUnixSeconds(5), std::nullopt));
  directory_("/d/sub");
  // The second create passes timestamps and a new owner. The mode and owner are taken over, while
  // the old mtime of 5 and the subdirectory stay.
  formatter->create("/d", std::nullopt, 0x41C0, FileTimestamps(), nullptr, 7, 8);
  EXPECT_EQ(inode("/d").mode, 0x41C0);
  EXPECT_EQ(inode("/d").uid, 7);
  EXPECT_EQ(inode("/d").gid, 8);
  EXPECT_EQ(inode("/d").mtime, 5u);
  EXPECT_EQ(inode("/d").linksCount, 3);
  EXPECT_NE(formatter->tree().lookup("/d/sub"), nullptr);
  // With the last argument true, an existing directory is left as it is: neither the mode nor the
  // owner 9 is applied.
  formatter->create("/d", std::nullopt, directoryMode, FileTimestamps(), nullptr, 9, 9, std::nullopt, true);
  EXPECT_EQ(inode("/d").mode, 0x41C0);
  EXPECT_EQ(inode("/d").uid, 7);
}

// A later entry replaces a directory with all it holds, as a later image
// layer does; only the root stays.
TEST_F(FormatterTest, ReplacingDirectories) {
  file("/d/inner");
  file("/d");
  EXPECT_TRUE(inode("/d").isRegularFile());
  EXPECT_EQ(formatter->tree().lookup("/d/inner"), nullptr);
  // /d counted towards the root while it was a directory, so replacing it with a file must take
  // that link away again. Only /lost+found remains, which gives 3.
  EXPECT_EQ(inode("/").linksCount, 3);
  file("/e/inner");
  symlink("/e", "elsewhere");
  EXPECT_EQ(inode("/e").mode, symlinkMode);
  EXPECT_EQ(formatter->tree().lookup("/e/inner"), nullptr);
  EXPECT_EQ(inode("/").linksCount, 3);
  // The root refuses both kinds of replacement, but with different errors: a symbolic link is an
  // unsupported type, a regular file is not a file.
  expectFormatterError([&] { symlink("/", "elsewhere"); }, Kind::unsupportedFiletype,
                       "file type not supported");
  expectFormatterError([&] { file("/"); }, Kind::notFile, "/ is not a file");
  // Closing writes the metadata, after which the whole image can be judged. This shows that the
  // replaced trees left no stray inodes, blocks or link counts.
  formatter->close();
  ext4test::expectCleanImage(image());
}

TEST_F(FormatterTest, DirectoryOverSymbolicLinkReplacesIt) {
  symlink("/run", "/var/run");
  directory_("/run");
  EXPECT_EQ(inode("/run").mode, directoryMode);
  EXPECT_EQ(inode("/run").linksCount, 2);
  // The new directory must not take over the link's inode contents; at this point it has no
  // extents.
  EXPECT_EQ(inode("/run").flags & InodeFlagExtents, 0u);
  EXPECT_EQ(inode("/").linksCount, 4);
}

TEST_F(FormatterTest, EntriesCannotGoBelowANonDirectory) {
  // The link is not followed when a path is resolved, so it does not matter that its target is
  // missing. The error names the component that is not a directory, not the file asked for.
  symlink("/link", "target");
  expectFormatterError([&] { file("/link/file"); }, Kind::notDirectory, "/link is not a directory");
  file("/plain");
  expectFormatterError([&] { file("/plain/file"); }, Kind::notDirectory, "/plain is not a directory");
  // A directory in its own right replaces the file.
  directory_("/plain");
  EXPECT_TRUE(inode("/plain").isDirectory());
}

TEST_F(FormatterTest, FileOverFileReplacesIt) {
  file("/f", std::string(10000, 'a'));
  // Holding the node keeps the old inode number readable after the tree has dropped the entry. The
  // block range is copied for the same reason.
  const auto old = node("/f");
  const BlockRange oldBlocks = *old->blocks;
  // 10000 bytes need three blocks of 4096.
  EXPECT_EQ(oldBlocks.count(), 3u);
  file("/f", "new");
  EXPECT_NE(node("/f")->inode, old->inode);
  // The freed number is not used again; the replacement takes the next one. The old inode stays in
  // the list, cleared and with its deletion time set.
  EXPECT_EQ(node("/f")->inode, old->inode + 1);
  const Inode& cleared = inodeNumber(old->inode);
  EXPECT_EQ(cleared.mode, 0);
  EXPECT_EQ(cleared.linksCount, 0);
  EXPECT_NE(cleared.dtime, 0u);
  // The blocks are only recorded as deleted here, and the list must hold exactly the old range.
  EXPECT_EQ(formatter->deletedBlocks(), (std::vector<BlockRange>{oldBlocks}));
}

TEST_F(FormatterTest, RegularFileData) {
  // A stream without bytes still marks the inode with the huge-file flag, but it gets no extent
  // tree and no blocks.
  file("/empty", "");
  EXPECT_EQ(inode("/empty").size(), 0u);
  EXPECT_EQ(inode("/empty").flags, InodeFlagHugeFile);
  EXPECT_EQ(inode("/empty").block, (std::array<std::uint8_t, 60>{}));
  EXPECT_EQ(inode("/empty").blocksLow, 0u);
  file("/one", "x");
  EXPECT_EQ(inode("/one").size(), 1u);
  EXPECT_EQ(inode("/one").flags, InodeFlagHugeFile | InodeFlagExtents);
  // With the huge-file flag set the count is in file system blocks, so one byte of data gives 1
  // and not 8.
  EXPECT_EQ(inode("/one").blocksLow, 1u);
  EXPECT_EQ(node("/one")->blocks->count(), 1u);
  formatter->create("/none", std::nullopt, fileMode);
  EXPECT_EQ(inode("/none").size(), 0u);
  EXPECT_EQ(inode("/none").blocksLow, 0u);
}

TEST_F(FormatterTest, SymbolicLinkTargets) {
  // The inode's block area has 60 bytes. A target of up to 59 bytes is kept there, with no extents
  // and no blocks; one of 60 bytes already goes to a data block.
  const std::string short59(59, 's');
  const std::string long60(60, 'l');
  symlink("/short", short59);
  EXPECT_EQ(inode("/short").size(), 59u);
  EXPECT_EQ(inode("/short").flags, 0u);
  EXPECT_EQ(inode("/short").blocksLow, 0u);
  EXPECT_EQ(std::string(inode("/short").block.begin(), inode("/short").block.begin() + 59), short59);
  symlink("/long", long60);
  EXPECT_EQ(inode("/long").size(), 60u);
  EXPECT_EQ(inode("/long").flags, InodeFlagExtents);
  // Without the huge-file flag the count is in 512-byte units: one 4096-byte block.
  EXPECT_EQ(inode("/long").blocksLow, 8u);
  EXPECT_EQ(node("/long")->blocks->count(), 1u);
  // The permissions passed for a symbolic link are ignored: 0644 goes in and 0777 is stored.
  formatter->create("/perms", FilePath("t"), 0xA000 | 0644);
  EXPECT_EQ(inode("/perms").mode, symlinkMode);
}

TEST_F(FormatterTest, ExtendedAttributes) {
  file("/small", "x", Formatter::Xattrs{{"user.a", {'1'}}});
  const auto& small = inode("/small");
  EXPECT_EQ(small.xattrBlockLow, 0u);
  // The attributes are small enough to stay in the inode. The prefix "user." is not stored but
  // turned into index 1, which leaves the name "a". An entry "data" with index 7 comes first
  // although the caller did not ask for it.
  const auto inline_ = FileXattrsState::read(small.inlineXattrs, 4, 4);
  ASSERT_EQ(inline_.size(), 2u);
  EXPECT_EQ(inline_[0], ExtendedAttribute("data", 7, {}));
  EXPECT_EQ(inline_[1], ExtendedAttribute("a", 1, {'1'}));

  file("/big", "x", Formatter::Xattrs{{"user.big", std::vector<std::uint8_t>(1000, 'b')}});
  const auto& big = inode("/big");
  EXPECT_NE(big.xattrBlockLow, 0u);
  EXPECT_EQ(big.blocksLow, 2u);  // the attribute block and one data block
  // The attribute block is written directly before the file's data.
  EXPECT_EQ(big.xattrBlockLow + 1, node("/big")->blocks->start);

  // A name that is only a prefix is taken, then refused when the area is written.
  try {
    // The refusal comes from the attribute code with an error type of its own, so
    // expectFormatterError cannot be used here.
    file("/bad", "x", Formatter::Xattrs{{"user.", {}}});
    ADD_FAILURE() << "expected invalidXAttr";
  } catch (const FileXattrsState::Error& error) {
    EXPECT_EQ(error.description(), "invalid extended attribute ");
  }
}

TEST_F(FormatterTest, KindsThatCannotBeMade) {
  // 0x1180 is a named pipe with mode 0600.
  expectFormatterError([&] { formatter->create("/fifo", std::nullopt, 0x1180); }, Kind::unsupportedFiletype,
                       "file type not supported");
  // Dot names are refused wherever they stand in the path and are not resolved: "/a/../b" does not
  // become "/b".
  expectFormatterError([&] { file("/a/../b"); }, Kind::invalidName, "'..' is an invalid name");
  expectFormatterError([&] { file("/."); }, Kind::invalidName, "'.' is an invalid name");
}

TEST_F(FormatterTest, DirectoryLinkLimit) {
  // 64998 subdirectories and the two links of /d itself make 65000.
  for (int i = 0; i < 64998; ++i) directory_("/d/" + std::to_string(i));
  EXPECT_EQ(inode("/d").linksCount, 65000);
  // A file would add no link to /d, yet the full directory refuses it, and a hard link below as
  // well.
  expectFormatterError([&] { file("/d/one-more"); }, Kind::maximumLinksExceeded,
                       "maximum links exceeded for path: /d");
  file("/f");
  expectFormatterError([&] { formatter->link("/d/link", "/f"); }, Kind::maximumLinksExceeded,
                       "maximum links exceeded for path: /d");
}

TEST_F(FormatterTest, FileLinkLimit) {
  file("/f");
  // The file's own name and 64999 links make 65000. The names are spread over 500 directories,
  // about 130 in each.
  for (int i = 1; i < 65000; ++i)
    formatter->link("/l" + std::to_string(i % 500) + "/" + std::to_string(i), "/f");
  EXPECT_EQ(inode("/f").linksCount, 65000);
  // The path in the error is the link's target, whose count is full, not the new name.
  expectFormatterError([&] { formatter->link("/one-more", "/f"); }, Kind::maximumLinksExceeded,
                       "maximum links exceeded for path: /f");
}

TEST_F(FormatterTest, HardLinks) {
  file("/dir/target", std::string(5000, 't'));
  formatter->link("/other/name", "/dir/target");
  EXPECT_EQ(inode("/dir/target").linksCount, 2);
  EXPECT_EQ(inode("/other").linksCount, 2);
  // The link field holds the number of the inode the entry stands for.
  EXPECT_EQ(node("/other/name")->link, node("/dir/target")->inode);
  // Every entry names the real inode, a hard-link entry included.
  EXPECT_EQ(node("/other/name")->inode, node("/dir/target")->inode);

  // A link whose target is itself a link reaches the same inode.
  formatter->link("/third", "/other/name");
  EXPECT_EQ(node("/third")->inode, node("/dir/target")->inode);
  EXPECT_EQ(inode("/dir/target").linksCount, 3);

  expectFormatterError([&] { formatter->link("/x", "/missing"); }, Kind::notFound, "/missing not found");
  // Here the error names the new link /x, whereas a missing target is reported by its own path.
  expectFormatterError([&] { formatter->link("/x", "/dir"); }, Kind::cannotCreateHardlinksToDirTarget,
                       "cannot create hard links to directory target: /x");
}

TEST_F(FormatterTest, RemovingNamesOfAHardLinkedFile) {
  file("/owner", std::string(5000, 'o'));
  // The number and the block range are saved now because the entry they are read from is removed
  // below.
  const std::uint32_t number = node("/owner")->inode;
  const BlockRange data = *node("/owner")->blocks;
  formatter->link("/a", "/owner");
  formatter->link("/b", "/owner");
  ASSERT_EQ(inodeNumber(number).linksCount, 3);

  // Removing a name that does not own the inode only lowers the count, from 3 to 2.
  formatter->unlink("/a");
  EXPECT_EQ(inodeNumber(number).linksCount, 2);

  // The owning entry goes: a remaining name takes the inode over, nothing is freed.
  formatter->unlink("/owner");
  EXPECT_EQ(inodeNumber(number).linksCount, 1);
  EXPECT_EQ(inodeNumber(number).size(), 5000u);
  // An empty link field marks the entry that owns the inode. The new owner also needs the block
  // range, since the final unlink reads from it what to free.
  EXPECT_FALSE(node("/b")->link.has_value());
  EXPECT_EQ(node("/b")->blocks, data);
  EXPECT_TRUE(formatter->deletedBlocks().empty());

  // The last name goes: the inode is cleared and its blocks freed.
  formatter->unlink("/b");
  EXPECT_EQ(inodeNumber(number).linksCount, 0);
  EXPECT_NE(inodeNumber(number).dtime, 0u);
  EXPECT_EQ(formatter->deletedBlocks(), (std::vector<BlockRange>{data}));
}

TEST_F(FormatterTest, HardLinkEntriesStandForTheirInode) {
  // A copy, not a reference, so that it keeps the values from before the refused calls.
  const Inode rootBefore = inode("/");
  file("/f");
  formatter->link("/l", "/f");
  // A name of a file is a file: nothing goes below it.
  expectFormatterError([&] { formatter->unlink("/l", true); }, Kind::notDirectory, "/l is not a directory");
  expectFormatterError([&] { file("/l/below"); }, Kind::notDirectory, "/l is not a directory");
  // The refused calls must leave the root as it was. /f and /l are files and add nothing to its
  // count.
  EXPECT_EQ(inode("/").mode, rootBefore.mode);
  EXPECT_EQ(inode("/").linksCount, rootBefore.linksCount);
  // Replacing a name of a file with a new file leaves the other name alone.
  file("/l", "new");
  // Two names become one: /l gives up its share of the old inode before it gets a new one, and /f
  // keeps the old one.
  EXPECT_EQ(inode("/f").linksCount, 1);
  EXPECT_EQ(inode("/l").linksCount, 1);
  EXPECT_NE(node("/l")->inode, node("/f")->inode);
  // So does replacing it with a directory.
  formatter->link("/m", "/f");
  directory_("/m");
  EXPECT_EQ(inode("/f").linksCount, 1);
  EXPECT_TRUE(inode("/m").isDirectory());
}

TEST_F(FormatterTest, LinkingANameOfTheSameInodeAgainChangesNothing) {
  file("/f");
  // Only this first call adds a name. Repeating it, or linking /f to itself, must neither raise
  // the count nor remove the name and with it the inode.
  formatter->link("/g", "/f");
  formatter->link("/g", "/f");
  formatter->link("/f", "/f");
  EXPECT_EQ(inode("/f").linksCount, 2);
}

TEST_F(FormatterTest, Removal) {
  // Removing something that does not exist is accepted quietly, also when its parent is missing.
  EXPECT_NO_THROW(formatter->unlink("/missing"));
  EXPECT_NO_THROW(formatter->unlink("/missing/deeper", true));
  file("/d/f");
  directory_("/d/s1/inner");
  directory_("/d/s2");
  // Two of its own plus s1 and s2. The directory s1/inner counts towards s1 only.
  EXPECT_EQ(inode("/d").linksCount, 4);
  // With true as the second argument the contents are removed, nested directories included, and
  // the directory itself stays. Its count falls from 4 back to 2.
  formatter->unlink("/d", true);
  EXPECT_TRUE(node("/d")->childrenByName.empty());
  EXPECT_EQ(inode("/d").linksCount, 2);
  EXPECT_NO_THROW(formatter->unlink("/d/f", true));
  file("/plain");
  expectFormatterError([&] { formatter->unlink("/plain", true); }, Kind::notDirectory,
                       "/plain is not a directory");
  // Without the flag the directory itself goes, and the root loses the link it had through it.
  formatter->unlink("/d");
  EXPECT_EQ(formatter->tree().lookup("/d"), nullptr);
  EXPECT_EQ(inode("/").linksCount, 3);
}

TEST_F(FormatterTest, RemovingTheRootEmptiesIt) {
  file("/a/b");
  // The root cannot be removed, so even without the flag only its contents go. /lost+found goes
  // too, which leaves the root with its own two links.
  formatter->unlink("/");
  EXPECT_TRUE(formatter->tree().root->childrenByName.empty());
  EXPECT_EQ(inode("/").linksCount, 2);
}

TEST(FormatterErrors, Texts) {
  using Error = Formatter::Error;
  // Some texts take a path, some a number and some nothing. 4194303 is one byte less than 1024
  // blocks of 4096 bytes.
  const std::vector<std::pair<Error, std::string>> cases{
      {Error::notDirectory("/p"), "/p is not a directory"},
      {Error::notFile("/p"), "/p is not a file"},
      {Error::notFound("/p"), "/p not found"},
      {Error::alreadyExists("/p"), "/p already exists"},
      {Error::maximumLinksExceeded("/p"), "maximum links exceeded for path: /p"},
      {Error::fileTooBig(137438953473), "137438953473 exceeds max file size (128 GiB)"},
      {Error::invalidLink("/p"), "'/p' is an invalid link"},
      {Error::invalidName("n"), "'n' is an invalid name"},
      {Error::cannotCreateHardlinksToDirTarget("/p"), "cannot create hard links to directory target: /p"},
      {Error::cannotTruncateFile("/p"), "cannot truncate file: /p"},
      {Error::cannotCreateSparseFile("/p"), "cannot create sparse file at /p"},
      {Error::cannotResizeFS(5), "cannot set filesystem size to 5 bytes"},
      {Error::invalidBlockSize(3072), "invalid block size 3072: must be 1024, 2048, or 4096"},
      {Error::journalTooSmall(4194303),
       "requested journal size 4194303 bytes is too small; minimum is 1024 blocks (JBD2_MIN_JOURNAL_BLOCKS)"},
      {Error::unsupportedFiletype(), "file type not supported"},
      {Error::noSpaceForTrailingDEntry(), "not enough space for trailing dentry"},
      {Error::insufficientSpaceForGroupDescriptorBlocks(), "not enough space for group descriptor blocks"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // what() has to give the same text as description(), so code that catches only the standard
    // exception type still gets the full message.
    EXPECT_STREQ(error.what(), text.c_str());
  }
}

// 128 GiB is 2^37 = 137438953472 bytes, and the limit itself is still allowed. The check is a free
// function, so it can be tested without an image or a file of that size.
TEST(FileSizeLimit, LargestFileIsAcceptedOneByteMoreIsNot) {
  EXPECT_NO_THROW(checkFileSize(137438953472));
  expectFormatterError([] { checkFileSize(137438953473); }, Kind::fileTooBig,
                       "137438953473 exceeds max file size (128 GiB)");
}

}  // namespace
