// Export cases the source-tree comparison cannot reach: what an image holds
// beyond a copied tree (lost+found alone, attributes under any index, zero
// times, devices, damaged attribute areas, names that are not UTF-8), and
// that a file's contents stream into the archive instead of being held.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "ImageEditor.h"
#include "PeerTools.h"
#include "SourceFiles.h"
#include "Streams.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelArchive/ArchiveError.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Reader.h"
#include "VantrelEXT4/Xattrs.h"

namespace {

namespace fs = std::filesystem;
using ext4test::MiB;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;

class ExportTest : public ::testing::Test {
 protected:
  fs::path image() const { return work / "image.ext4"; }
  fs::path archive() const { return work / "export.tar"; }
  std::string archiveBytes() const { return testsupport::readFile(archive()); }
  std::uint32_t inodeOf(const std::string& path) {
    return EXT4Reader(image().string()).tree().lookup(path)->inode;
  }

  testsupport::TemporaryDirectory work;
};

TEST_F(ExportTest, AFreshImageGivesLostAndFoundAlone) {
  Formatter(image().string(), 4096, 16 * MiB).close();
  EXT4Reader(image().string()).exportArchive(archive().string());
  const auto listing = ext4test::bsdtarList(archive());
  EXPECT_EQ(listing.order, std::vector<std::string>{"lost+found"});
  EXPECT_EQ(listing.members.at("lost+found").mode, "drwx------");
}

// Full names are the index's prefix and the stored name; an index without a
// prefix gives the name alone, and ext4's inline-data attribute stays out.
TEST_F(ExportTest, AttributeNamesAndZeroTimes) {
  {
    Formatter formatter(image().string(), 4096, 16 * MiB);
    formatter.create("/file", std::nullopt, 0x81A4);
    formatter.close();
  }
  ext4test::ImageEditor editor(image());
  const std::uint32_t number = inodeOf("file");
  Inode inode = editor.inode(number);
  FileXattrsState state(number, 96, 4096);
  state.add(ExtendedAttribute("data", 7, {}));
  state.add(ExtendedAttribute("x", 5, {'v', '5'}));
  state.add(ExtendedAttribute("u", 1, {'v', '1'}));
  inode.inlineXattrs.fill(0);
  state.writeInlineAttributes(inode.inlineXattrs);
  inode.mtime = inode.mtimeExtra = 0;
  editor.setInode(number, inode);

  EXT4Reader(image().string()).exportArchive(archive().string());
  const std::string bytes = archiveBytes();
  EXPECT_NE(bytes.find("SCHILY.xattr.x=v5"), std::string::npos);
  EXPECT_NE(bytes.find("SCHILY.xattr.user.u=v1"), std::string::npos);
  EXPECT_EQ(bytes.find("SCHILY.xattr.system.data"), std::string::npos);
  // A stored 0 is the epoch itself, not the year 1.
  VantrelArchive::ArchiveReader reader(VantrelArchive::Format::paxRestricted, VantrelArchive::Filter::none,
                                       archive());
  auto members = reader.makeIterator();
  std::optional<double> modification;
  while (auto member = members.next())
    if (member->entry.path() == "file") modification = member->entry.modificationDate()->unixSeconds();
  EXPECT_EQ(modification, 0.0);
}

// A device or FIFO gets no member, yet its attributes are read: a damaged
// area still ends the export.
TEST_F(ExportTest, DevicesAreLeftOutButTheirAttributesAreRead) {
  {
    Formatter formatter(image().string(), 4096, 16 * MiB);
    formatter.create("/fifo", std::nullopt, 0x81A4);
    formatter.create("/file", std::nullopt, 0x81A4);
    formatter.close();
  }
  const std::uint32_t number = inodeOf("fifo");
  ext4test::ImageEditor editor(image());
  Inode fifo = editor.inode(number);
  fifo.mode = 0x11A4;
  editor.setInode(number, fifo);
  EXT4Reader(image().string()).exportArchive(archive().string());
  EXPECT_EQ(ext4test::bsdtarList(archive()).order, (std::vector<std::string>{"file", "lost+found"}));

  fifo.inlineXattrs.fill(0);
  fifo.inlineXattrs[40] = 1;
  editor.setInode(number, fifo);
  try {
    EXT4Reader(image().string()).exportArchive(archive().string());
    ADD_FAILURE() << "expected missingXAttrHeader";
  } catch (const FileXattrsState::Error& error) {
    EXPECT_EQ(error.kind(), FileXattrsState::Error::Kind::missingXAttrHeader);
    EXPECT_EQ(error.description(), "missing header for extended attribute entry");
  }
}

// Names that name the root or no tree node at all are left out of the hard
// links; one that names a directory links to the directory's member.
TEST_F(ExportTest, HardLinksWithoutAFirstMemberAreLeftOut) {
  {
    Formatter formatter(image().string(), 4096, 16 * MiB);
    formatter.create("/d/aa", std::nullopt, 0x81A4);
    formatter.create("/d/bb", std::nullopt, 0x81A4);
    formatter.close();
  }
  const std::uint32_t d = inodeOf("d");
  const std::uint32_t block = EXT4Reader(image().string()).tree().lookup("d")->blocks->start;
  ext4test::ImageEditor(image()).editDirectoryBlock(block, [&](DirectoryEntry& entry, std::string& name) {
    if (name == "aa") entry.inode = d;
    if (name == "bb") entry.inode = 2;
  });
  EXT4Reader(image().string()).exportArchive(archive().string());
  const auto listing = ext4test::bsdtarList(archive());
  EXPECT_EQ(listing.order, (std::vector<std::string>{"d", "lost+found", "d/aa"}));
  EXPECT_EQ(listing.members.at("d/aa").hardlinkTarget, "d");
}

// A size that no ext4 file can have (more than 2^32 blocks) is damage, not
// a reason to stream terabytes of zeros.
TEST_F(ExportTest, ImpossibleFileSizesFail) {
  {
    Formatter formatter(image().string(), 4096, 16 * MiB);
    formatter.create("/file", std::nullopt, 0x81A4);
    formatter.close();
  }
  const std::uint32_t number = inodeOf("file");
  ext4test::ImageEditor editor(image());
  Inode inode = editor.inode(number);
  for (const std::uint64_t size : {(4096ULL << 32) + 1, 1ULL << 63}) {
    inode.setSize(size);
    editor.setInode(number, inode);
    EXT4Reader reader(image().string());
    EXPECT_EQ(testsupport::thrownBy<Error>([&] { reader.exportArchive(archive().string()); }),
              Error::couldNotReadInode(number));
  }
}

// A name that is not UTF-8 is read like any other; the archive cannot hold
// it, so the export fails on it rather than drop or rename the file.
TEST_F(ExportTest, NamesThatAreNotUTF8) {
  const fs::path source = work / "source";
  const std::string latin1 = "caf\xE9";
  fs::create_directory(source);
  testsupport::writeFile(source / latin1, "coffee");
  ext4test::mkfsFromTree(source, image(), {});
  EXT4Reader reader(image().string());
  EXPECT_EQ(reader.listDirectory("/"), (std::vector<std::string>{latin1, "lost+found"}));
  const auto contents = reader.readFile("/" + latin1);
  EXPECT_EQ(std::string(contents.begin(), contents.end()), "coffee");
  try {
    reader.exportArchive(archive().string());
    ADD_FAILURE() << "expected the archive writer to refuse the name";
  } catch (const VantrelArchive::LibArchiveError& error) {
    EXPECT_EQ(error.description, "Can't translate pathname '" + latin1 + "' to UTF-8");
  }
}

// The mend: a file's contents go into the archive a piece at a time. The
// export runs in a child process, whose peak memory must stay far below the
// size of the file it exports.
TEST_F(ExportTest, FilesStreamIntoTheArchive) {
  constexpr std::uint64_t size = 192 * MiB;
  {
    Formatter formatter(image().string(), 4096, 16 * MiB);
    ext4test::PatternStream data(size);
    formatter.create("/big", std::nullopt, 0x81A4, FileTimestamps(), &data);
    formatter.close();
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      EXT4Reader(image().string()).exportArchive(archive().string());
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, 64 * MiB);

  const auto listing = ext4test::bsdtarList(archive());
  EXPECT_EQ(listing.members.at("big").size, size);
  // Unpacked by bsdtar, the contents are the pattern the file was made of.
  const fs::path unpacked = work / "unpacked";
  fs::create_directory(unpacked);
  testsupport::runExpectingSuccess({"bsdtar", "-xf", archive().string(), "-C", unpacked.string()});
  ext4test::FileStream extracted(unpacked / "big");
  std::vector<std::uint8_t> chunk(MiB);
  std::uint64_t offset = 0;
  for (ssize_t count; (count = extracted.read(chunk.data(), chunk.size())) > 0;) {
    for (ssize_t i = 0; i < count; ++i, ++offset)
      ASSERT_EQ(chunk[static_cast<std::size_t>(i)], ext4test::PatternStream::patternByte(offset))
          << "at " << offset;
  }
  EXPECT_EQ(offset, size);
}

}  // namespace
