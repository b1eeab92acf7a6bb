// Paths inside an image (with symbolic links and their limit), directory
// listings and file reads, on an image the formatter wrote and then, for the
// cases no formatter writes, edited in place.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageEditor.h"
#include "Streams.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Reader.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;
using testsupport::thrownBy;

constexpr std::uint32_t blockSize = 4096;
// Thirty bytes, newline included. The offsets and counts in ReadsFiles are worked out from this
// length, so changing the text means changing them too.
const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";

// Gives the bytes a PatternStream holds from offset on, without reading any image. pattern(2 *
// blockSize, blockSize), for example, is what the third block of /big must contain.
std::vector<std::uint8_t> pattern(std::uint64_t offset, std::uint64_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t i = offset; i < offset + count; ++i)
    bytes.push_back(ext4test::PatternStream::patternByte(i));
  return bytes;
}

// GoogleTest builds a new fixture for each test, so an edit made to the image by one test cannot
// reach another. Tests compare inode numbers recorded while formatting with those the reader
// finds, which checks where a path led and not merely that it resolved.
class FileAccessTest : public ::testing::Test {
 protected:
  // The order matters: the formatter must close the image before the editor changes it in place,
  // and the inode numbers have to be recorded before the editor can look up /fifo.
  void SetUp() override {
    Formatter formatter(image().string(), blockSize, 16 << 20);
    // The stream is a local handed over by pointer, so create has to finish with it before this
    // lambda returns. Mode 0x81A4 is a regular file with permissions 0644.
    const auto file = [&](const std::string& path, const std::string& contents) {
      ext4test::BytesStream data(contents);
      formatter.create(path, std::nullopt, 0x81A4, FileTimestamps(), &data);
    };
    // The target goes in as a path and no data stream is passed. Mode 0xA1FF is a symbolic link
    // with permissions 0777.
    const auto link = [&](const std::string& path, const std::string& target) {
      formatter.create(path, FilePath(target), 0xA1FF);
    };
    file("/etc/passwd", passwd);
    formatter.create("/etc/empty", std::nullopt, 0x41ED);
    // Nothing creates /a itself; the formatter makes missing parents, and the lookup of /a below
    // relies on that.
    formatter.create("/a/b", std::nullopt, 0x41ED);
    file("/b", "b");
    link("/abs", "/etc");
    file("/x/sub/file", "in sub");
    link("/x/rel", "sub/file");
    link("/x/up", "/a/b");
    link("/dangling", "/nowhere");
    // These two links point at each other by relative names, so following either one can end only
    // through the link limit.
    link("/loop1", "loop2");
    link("/loop2", "loop1");
    // chain/l1 -> l2 -> ... -> l41 -> end: 41 links from l1, 40 from l2.
    for (int k = 1; k <= 41; ++k)
      link("/chain/l" + std::to_string(k), k == 41 ? "end" : "l" + std::to_string(k + 1));
    file("/chain/end", "end");
    // Targets of 59 and 60 bytes sit on either side of the point where ext4 stops keeping a link's
    // target inside the inode's 60-byte block area. The files named by them make both links
    // resolvable.
    file("/" + std::string(59, 't'), "59");
    file("/" + std::string(60, 'u'), "60");
    link("/t59", std::string(59, 't'));
    link("/u60", std::string(60, 'u'));
    // These two bytes are not valid UTF-8. ResolutionFailures expects such a target to be reported
    // as empty.
    link("/bad", "\xFF\xFE");
    ext4test::PatternStream data(3 * blockSize);
    formatter.create("/big", std::nullopt, 0x81A4, FileTimestamps(), &data);
    // Created as an empty regular file; the edit at the end of SetUp turns it into a FIFO.
    file("/fifo", "");
    formatter.close();
    // Tests read this map with at(), which throws for a path that was not recorded, so a new
    // expected path has to be added here first.
    for (const auto& path : {"/etc", "/etc/passwd", "/etc/empty", "/a", "/a/b", "/b", "/abs", "/x/sub/file",
                             "/x/rel", "/chain/end", "/t59", "/u60", "/big", "/fifo", "/dangling"})
      inodes[path] = formatter.tree().lookup(path)->inode;
    // The list above holds string literals, so the two names built at run time are recorded
    // separately.
    inodes["/" + std::string(59, 't')] = formatter.tree().lookup("/" + std::string(59, 't'))->inode;
    inodes["/" + std::string(60, 'u')] = formatter.tree().lookup("/" + std::string(60, 'u'))->inode;

    ext4test::ImageEditor editor(image());
    Inode fifo = editor.inode(inodes.at("/fifo"));
    // Only the mode changes: 0x11A4 is a FIFO with the same 0644 permissions, and the directory
    // entry and the rest of the inode stay as formatted.
    fifo.mode = 0x11A4;
    editor.setInode(inodes.at("/fifo"), fifo);
  }

  fs::path image() const { return work / "image.ext4"; }
  // Rewrites the block map of /big, whose data are blocks start to start + 2.
  std::uint32_t bigStart() { return EXT4Reader(image().string()).tree().lookup("big")->blocks->start; }
  // Replaces the 60 bytes that hold the root of the extent tree and leaves the size at three
  // blocks, so the length read stays the same while the mapping changes. Readers are opened after
  // this call. Take bigStart() before the first rewrite, since it reads the image anew.
  void setBigExtents(const std::array<std::uint8_t, 60>& root) {
    ext4test::ImageEditor editor(image());
    Inode inode = editor.inode(inodes.at("/big"));
    inode.block = root;
    editor.setInode(inodes.at("/big"), inode);
  }

  testsupport::TemporaryDirectory work;
  // Keys are absolute paths with the leading slash.
  std::map<std::string, std::uint32_t> inodes;
};

TEST_F(FileAccessTest, ResolvesPaths) {
  struct Case {
    std::string path;
    bool follow;
    std::string expected;  // the formatter's path of the inode reached
  };
  // A leading slash is optional, and repeated or trailing slashes count for nothing. With follow
  // false, a link in last place is itself the result. The /chain/l2 case uses the limit of 40
  // exactly, as l2 to l41 are 40 links.
  const std::vector<Case> cases{
      {"/", true, "/"},
      {"", true, "/"},
      {".", true, "/"},
      {"/etc/passwd", true, "/etc/passwd"},
      {"etc/passwd", true, "/etc/passwd"},
      {"//etc///passwd/", true, "/etc/passwd"},
      {"/a/../b", true, "/b"},
      {"/..", true, "/"},
      {"/abs/passwd", true, "/etc/passwd"},
      {"/abs", false, "/abs"},
      {"/x/rel", true, "/x/sub/file"},
      {"/x/rel", false, "/x/rel"},
      // After an absolute link ".." goes up from where the link led.
      {"/x/up/..", true, "/a"},
      // ".." takes the recorded parent without looking at the file.
      {"/etc/passwd/..", true, "/etc"},
      {"/chain/l2", true, "/chain/end"},
      {"/t59", true, "/" + std::string(59, 't')},
      {"/u60", true, "/" + std::string(60, 'u')},
  };
  EXT4Reader reader(image().string());
  for (const auto& [path, follow, expected] : cases) {
    SCOPED_TRACE("'" + path + "'" + (follow ? " followed" : ""));
    const auto resolved = reader.resolvePath(path, follow, 40);
    // The root is not in the map; its inode number is fixed at 2 in ext4.
    EXPECT_EQ(resolved.inodeNum, expected == "/" ? 2u : inodes.at(expected));
    EXPECT_EQ(resolved.inode.mode, reader.getInode(resolved.inodeNum).mode);
  }
  // The 59-byte target lives in the inode, the 60-byte one in a block.
  EXPECT_TRUE(reader.getExtents(inodes.at("/t59")).empty());
  EXPECT_EQ(reader.getExtents(inodes.at("/u60")).size(), 1u);
}

TEST_F(FileAccessTest, ResolutionFailures) {
  struct Case {
    std::string path;
    PathIOError error;
    std::string description;
  };
  // The not-found and not-a-directory errors carry the name at which the walk stopped, not the
  // path asked for. For /dangling that is "nowhere", a name taken from the link's target.
  const std::vector<Case> cases{
      {"/etc/passwd/x", PathIOError::notADirectory("x"), "not a directory: x"},
      {"/etc/nothing", PathIOError::notFound("nothing"), "no such file or directory: nothing"},
      {"/dangling", PathIOError::notFound("nowhere"), "no such file or directory: nowhere"},
      // The 41st link fails; the text is the names being walked.
      {"/chain/l1", PathIOError::symlinkLoop("chain/l41"), "symlink loop while resolving: chain/l41"},
      {"/loop1", PathIOError::symlinkLoop("loop1"), "symlink loop while resolving: loop1"},
      {"/bad", PathIOError::invalidPath("empty symlink target"), "invalid path: empty symlink target"},
  };
  EXT4Reader reader(image().string());
  for (const auto& [path, error, description] : cases) {
    SCOPED_TRACE(path);
    const auto thrown = thrownBy<PathIOError>([&] { reader.resolvePath(path, true, 40); });
    EXPECT_EQ(thrown, error);
    EXPECT_EQ(thrown.description(), description);
  }
  // The same path succeeds with one more link allowed, so the failure above came from the limit
  // and not from a broken chain.
  EXPECT_EQ(reader.resolvePath("/chain/l1", true, 41).inodeNum, inodes.at("/chain/end"));
}

// For a missing name, a dangling link or a loop, exists answers false, whereas stat throws for a
// missing name. Passing false as the second argument asks about the link itself, which is why
// /dangling then exists.
TEST_F(FileAccessTest, ExistsAndStat) {
  EXT4Reader reader(image().string());
  EXPECT_TRUE(reader.exists("/etc/passwd"));
  EXPECT_FALSE(reader.exists("/etc/nothing"));
  EXPECT_FALSE(reader.exists("/dangling"));
  EXPECT_TRUE(reader.exists("/dangling", false));
  EXPECT_FALSE(reader.exists("/loop1"));

  const auto linkStat = reader.stat("/abs", false);
  EXPECT_EQ(linkStat.inodeNumber, inodes.at("/abs"));
  EXPECT_TRUE(linkStat.inode.isSymbolicLink());
  const auto followed = reader.stat("/abs");
  EXPECT_EQ(followed.inodeNumber, inodes.at("/etc"));
  EXPECT_TRUE(followed.inode.isDirectory());
  EXPECT_THROW(reader.stat("/nothing"), PathIOError);
}

TEST_F(FileAccessTest, ListsDirectories) {
  EXT4Reader reader(image().string());
  // The path is a link to /etc, so listing follows links. Names come back sorted, although passwd
  // was created before empty.
  EXPECT_EQ(reader.listDirectory("/abs"), (std::vector<std::string>{"empty", "passwd"}));
  EXPECT_EQ(reader.listDirectory("/etc/empty"), std::vector<std::string>{});
  // 41 links and the file end make 42; the "." and ".." entries are not listed.
  EXPECT_EQ(reader.listDirectory("/chain").size(), 42u);
  const auto root = reader.listDirectory("/");
  EXPECT_TRUE(std::is_sorted(root.begin(), root.end()));
  EXPECT_EQ(std::count(root.begin(), root.end(), "lost+found"), 1);
  // Unlike the errors from walking a path, this one carries the whole path as the caller gave it.
  EXPECT_EQ(thrownBy<PathIOError>([&] { reader.listDirectory("/etc/passwd"); }),
            PathIOError::notADirectory("/etc/passwd"));
}

TEST_F(FileAccessTest, ReadsFiles) {
  EXT4Reader reader(image().string());
  const auto text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text(reader.readFile("/abs/passwd")), passwd);
  EXPECT_EQ(text(reader.readFile("/etc/passwd", 5, 3)), "x:0");
  // A count that runs past the end is cut short: 10 of the 30 bytes remain after offset 20.
  EXPECT_EQ(text(reader.readFile("/etc/passwd", 20, 1000)), passwd.substr(20));
  // Starting at or beyond the end gives an empty result, not an error.
  EXPECT_TRUE(reader.readFile("/etc/passwd", passwd.size()).empty());
  EXPECT_TRUE(reader.readFile("/etc/passwd", 1 << 30).empty());
  EXPECT_EQ(reader.readFile("/big"), pattern(0, 3 * blockSize));

  std::vector<std::uint8_t> buffer(100, 0xEE);
  // Five bytes remain after offset 25, so the call returns 5 and must leave the rest of the buffer
  // alone. The 0xEE fill shows whether buffer[5] was touched.
  EXPECT_EQ(reader.readFile("/etc/passwd", buffer, 25), passwd.size() - 25);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), passwd.substr(25));
  EXPECT_EQ(buffer[5], 0xEE);
  EXPECT_EQ(reader.readFile("/etc/passwd", std::span<std::uint8_t>()), 0u);

  EXPECT_EQ(thrownBy<PathIOError>([&] { reader.readFile("/etc"); }), PathIOError::isDirectory("/etc"));
  EXPECT_EQ(thrownBy<PathIOError>([&] { reader.readFile("/fifo"); }), PathIOError::notAFile("/fifo"));
  // With following switched off, the link itself is the thing being read, and it is refused as not
  // a file.
  EXPECT_EQ(thrownBy<PathIOError>([&] { reader.readFile("/abs", 0, std::nullopt, false); }),
            PathIOError::notAFile("/abs"));
}

// File offsets follow the extents' logical blocks: a read runs from one
// extent into the next, holes and unwritten extents read as zeros, and the
// order in which a node lists its extents does not matter.
TEST_F(FileAccessTest, ReadsFollowLogicalBlocks) {
  // Taken once, before any rewrite, because the cases below replace the mapping this value is read
  // from.
  const std::uint32_t s = bigStart();
  const std::vector<std::uint8_t> zeros(blockSize, 0);
  const auto concat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    std::string name;
    std::array<std::uint8_t, 60> root;
    std::vector<std::uint8_t> contents;
  };
  // The leaf values are first logical block, length, and the high and low parts of the physical
  // start. {0, 2, 0, s} thus maps file blocks 0 and 1 to s and s + 1. A length above 32768 marks
  // an unwritten extent, so 32768 + 1 is one such block, and its old contents on disk must not
  // show.
  const std::vector<Case> cases{
      {"three extents", ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, s}, {1, 1, 0, s + 1}, {2, 1, 0, s + 2}}),
       pattern(0, 3 * blockSize)},
      {"listed out of order", ext4test::extentRoot<ExtentLeaf>({{2, 1, 0, s + 2}, {0, 2, 0, s}}),
       pattern(0, 3 * blockSize)},
      {"a hole", ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, s}, {2, 1, 0, s + 2}}),
       concat({pattern(0, blockSize), zeros, pattern(2 * blockSize, blockSize)})},
      {"an unwritten extent",
       ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, s}, {1, 32768 + 1, 0, s + 1}, {2, 1, 0, s + 2}}),
       concat({pattern(0, blockSize), zeros, pattern(2 * blockSize, blockSize)})},
      {"a sparse tail", ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, s}}),
       concat({pattern(0, blockSize), zeros, zeros})},
  };
  for (const auto& [name, root, contents] : cases) {
    SCOPED_TRACE(name);
    setBigExtents(root);
    EXT4Reader reader(image().string());
    EXPECT_EQ(reader.readFile("/big"), contents);
    // Across the first boundary, in a caller's buffer.
    std::vector<std::uint8_t> window(20);
    // Starts at byte 4086 and takes 20 bytes, ten from each side of the boundary at 4096. In the
    // cases with a hole, an unwritten extent or a sparse tail, the last ten must be zeros written
    // over the buffer.
    EXPECT_EQ(reader.readFile("/big", window, blockSize - 10), 20u);
    EXPECT_EQ(window, std::vector<std::uint8_t>(contents.begin() + blockSize - 10,
                                                contents.begin() + blockSize + 10));
  }
}

TEST_F(FileAccessTest, ExtentsOutsideTheDeviceFailBeforeAnyRead) {
  // Block addresses run from 0 to blockCount - 1, so blockCount itself is the first address
  // outside the device.
  const std::uint32_t blockCount = ext4test::ImageEditor(image()).superBlock().blocksCountLow;
  const std::string outside = "invalid path: block address " + std::to_string(blockCount) +
                              " exceeds device bounds (" + std::to_string(blockCount) + " blocks)";
  // The first map starts on the last valid block and runs one block over; the second starts
  // outside. Both must name the same address. The two roots are built before the loop body runs,
  // so bigStart() still sees the formatter's mapping.
  for (const auto& root :
       {ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, bigStart()}, {1, 2, 0, blockCount - 1}}),
        ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, bigStart()}, {1, 1, 0, blockCount}})}) {
    setBigExtents(root);
    EXT4Reader reader(image().string());
    std::vector<std::uint8_t> buffer(10);
    // The ten bytes asked for lie in the first extent, which is valid. The failure therefore shows
    // that the second extent is checked even though this read does not need it.
    EXPECT_EQ(thrownBy<PathIOError>([&] { reader.readFile("/big", buffer); }).description(), outside);
  }
}

// A link's size is outside input: a huge one fails instead of being read.
TEST_F(FileAccessTest, OverlongLinkTargetsAreRefused) {
  ext4test::ImageEditor editor(image());
  Inode link = editor.inode(inodes.at("/u60"));
  // Only the size changes, to 2^40 bytes against a limit of 4095; the target's stored bytes stay
  // as they were.
  link.setSize(1ULL << 40);
  editor.setInode(inodes.at("/u60"), link);
  EXT4Reader reader(image().string());
  EXPECT_EQ(thrownBy<PathIOError>([&] { reader.resolvePath("/u60", true, 40); }).description(),
            "invalid path: symlink target of inode " + std::to_string(inodes.at("/u60")) +
                " is longer than 4095 bytes");
}

}  // namespace
