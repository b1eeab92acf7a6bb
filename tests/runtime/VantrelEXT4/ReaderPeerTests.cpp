// The reader against real peers: images that mkfs.ext4 -d and our formatter
// made from one source tree are read back and compared with what debugfs
// reports (names, inode numbers, hard links, extent runs) and with the source
// itself (contents, link targets); their export is listed and unpacked by
// bsdtar and compared with the source again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "ImageJudge.h"
#include "PeerTools.h"
#include "SourceFiles.h"
#include "Streams.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "TreeCopy.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Reader.h"

namespace {

namespace fs = std::filesystem;
using ext4test::MiB;
using ext4test::randomBytes;
using ext4test::setXattr;
using ext4test::writeBytes;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;

struct stat statOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  return status;
}

// The source tree: files of the sizes that matter (empty, one block, one
// past it, with a run of zero blocks that mkfs.ext4 stores as a hole,
// sparse), hard links across directories, links short and long, attributes
// in the inode and in a block, a directory of several blocks, odd modes and
// owners, and (for mkfs.ext4 only, which copies them) a FIFO.
void buildSourceTree(const fs::path& root, bool withFifo) {
  fs::create_directories(root / "a/deep/er/est");
  fs::create_directories(root / "b");
  writeBytes(root / "a/empty", "");
  writeBytes(root / "a/one", "1");
  writeBytes(root / "a/block", std::string(4096, 'b'));
  writeBytes(root / "a/block-and-one", std::string(4097, 'c'));
  writeBytes(root / "a/deep/er/est/random", randomBytes(300001, 1));
  writeBytes(root / "b/holey", randomBytes(20000, 2) + std::string(3 * 4096, '\0') + randomBytes(9000, 3));
  {
    testsupport::writeFile(root / "b/sparse", "");
    fs::resize_file(root / "b/sparse", 1 * MiB);
    std::fstream sparse(root / "b/sparse", std::ios::in | std::ios::out | std::ios::binary);
    sparse.seekp(500000);
    sparse << randomBytes(5000, 4);
  }
  writeBytes(root / "a/shared", randomBytes(9000, 5));
  fs::create_hard_link(root / "a/shared", root / "b/again");
  fs::create_hard_link(root / "a/shared", root / "top-link");
  fs::create_symlink("a/one", root / "short-link");
  fs::create_symlink(std::string(59, 's'), root / "link59");
  fs::create_symlink(std::string(60, 'l'), root / "link60");
  fs::create_symlink("../" + std::string(300, 'v'), root / "b/link300");
  fs::create_symlink("/a", root / "absolute");
  writeBytes(root / "a/xattr-inline", "i");
  setXattr(root / "a/xattr-inline", "user.small", "v");
  writeBytes(root / "a/xattr-block", "b");
  // Too big for the inode, small enough for a block of 1 KiB.
  setXattr(root / "a/xattr-block", "user.big", std::string(700, 'B'));
  setXattr(root / "b", "user.dir", "directory value");
  fs::create_directory(root / "many");
  for (int i = 0; i < 300; ++i) writeBytes(root / "many" / ("entry-" + std::to_string(i)), std::to_string(i));
  writeBytes(root / "a/private", "secret", fs::perms(0600));
  writeBytes(root / "a/setuid", "#!/bin/sh\n", fs::perms(04755));
  fs::create_directory(root / "sticky");
  fs::permissions(root / "sticky", fs::perms(01777));
  if (testsupport::isRoot()) {
    if (::lchown((root / "a/private").c_str(), 1000, 1000) != 0 ||
        ::lchown((root / "a/setuid").c_str(), 100000, 200000) != 0)
      throw std::system_error(errno, std::generic_category(), "lchown");
  }
  if (withFifo && ::mkfifo((root / "b/fifo").c_str(), 0644) != 0)
    throw std::system_error(errno, std::generic_category(), "mkfifo");
  // Whole seconds between 1970 and 2038, which every maker stores exactly.
  std::int64_t seconds = 1500000000;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const timespec times[2] = {{seconds, 0}, {seconds + 7, 0}};
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    seconds += 86400;
  }
}

// Every path below the root, relative ("a/b").
std::vector<std::string> sourcePaths(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    paths.push_back(entry.path().lexically_relative(root).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct ImageKind {
  std::string name;
  bool mkfs;
  std::uint32_t blockSize;
  bool journal;
};

class ReaderPeerTest : public ::testing::TestWithParam<ImageKind> {
 protected:
  void SetUp() override {
    const auto& kind = GetParam();
    buildSourceTree(source.path(), kind.mkfs);
    if (kind.mkfs) {
      ext4test::mkfsFromTree(source.path(), image(), {kind.blockSize, kind.journal, 32 * MiB, {}});
    } else {
      Formatter formatter(image().string(), kind.blockSize, 32 * MiB,
                          kind.journal ? std::optional(JournalConfig::defaultConfig()) : std::nullopt);
      ext4test::copyTree(formatter, source.path());
      formatter.close();
    }
  }

  fs::path image() const { return work / "image.ext4"; }

  // The reader's view of every name: tree nodes and hard links, path to inode.
  static std::map<std::string, std::uint32_t> namesOf(const EXT4Reader& reader) {
    std::map<std::string, std::uint32_t> names(reader.hardlinks().begin(), reader.hardlinks().end());
    std::deque<std::pair<Ptr<FileTreeNode>, std::string>> queue{{reader.tree().root, ""}};
    while (!queue.empty()) {
      const auto [node, path] = queue.front();
      queue.pop_front();
      for (const auto& [name, child] : node->childrenByName) {
        const std::string childPath = path.empty() ? name : path + "/" + name;
        names[childPath] = child->inode;
        queue.emplace_back(child, childPath);
      }
    }
    return names;
  }

  ext4test::SourceDirectory source;
  testsupport::TemporaryDirectory work;
};

TEST_P(ReaderPeerTest, NamesAndHardLinksMatchDebugfs) {
  EXT4Reader reader(image().string());
  const auto names = namesOf(reader);

  // Every source name, besides lost+found, and no other.
  std::set<std::string> expected;
  for (const auto& path : sourcePaths(source.path())) expected.insert(path);
  expected.insert("lost+found");
  std::set<std::string> found;
  for (const auto& [path, inode] : names) found.insert(path);
  EXPECT_EQ(found, expected);

  // The names of one source file share one inode, those of two files do not.
  std::map<ino_t, std::uint32_t> inodeOf;
  std::set<std::uint32_t> used;
  for (const auto& path : sourcePaths(source.path())) {
    const auto [known, inserted] = inodeOf.emplace(statOf(source / path).st_ino, names.at(path));
    if (inserted) {
      EXPECT_TRUE(used.insert(names.at(path)).second) << path << " shares an inode with another file";
    } else {
      EXPECT_EQ(names.at(path), known->second) << path;
    }
  }
  EXPECT_EQ(reader.hardlinks().size(), 2u);

  // Each directory's entries, tree and hard-link names together, as debugfs lists them.
  std::vector<std::string> directories{""};
  for (const auto& [path, inode] : names)
    if (reader.getInode(inode).isDirectory() && reader.tree().lookup(path)) directories.push_back(path);
  std::vector<std::string> commands;
  for (const auto& directory : directories) commands.push_back("ls -p /" + directory);
  const auto listings = ext4test::debugfs(image(), commands);
  for (std::size_t i = 0; i < directories.size(); ++i) {
    SCOPED_TRACE("directory '" + directories[i] + "'");
    std::set<std::pair<std::string, std::uint32_t>> debugfsEntries;
    for (const auto& entry : ext4test::parseListing(listings[i]))
      debugfsEntries.emplace(entry.name, entry.inode);
    std::set<std::pair<std::string, std::uint32_t>> readerEntries;
    for (const auto& [path, inode] : names) {
      const auto parent = fs::path(path).parent_path().string();
      if (parent == directories[i]) readerEntries.emplace(fs::path(path).filename().string(), inode);
    }
    EXPECT_EQ(readerEntries, debugfsEntries);
  }
}

TEST_P(ReaderPeerTest, ExtentRunsMatchDebugfs) {
  EXT4Reader reader(image().string());
  std::vector<std::pair<std::string, Ptr<FileTreeNode>>> nodes;
  for (const auto& [path, inode] : namesOf(reader)) {
    if (const auto node = reader.tree().lookup(path); node && node->blocks) nodes.emplace_back(path, node);
  }
  ASSERT_GT(nodes.size(), 20u);
  std::vector<std::string> commands;
  for (const auto& [path, node] : nodes) commands.push_back("ex /" + path);
  const auto outputs = ext4test::debugfs(image(), commands);
  std::size_t severalRuns = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].first);
    const auto& node = *nodes[i].second;
    std::vector<BlockRange> expected;
    for (const auto& extent : ext4test::parseExtents(outputs[i]))
      expected.push_back(BlockRange{static_cast<std::uint32_t>(extent.physicalStart),
                                    static_cast<std::uint32_t>(extent.physicalEnd)});
    std::vector<BlockRange> fromTree{*node.blocks};
    if (node.additionalBlocks)
      fromTree.insert(fromTree.end(), node.additionalBlocks->begin(), node.additionalBlocks->end());
    EXPECT_EQ(fromTree, expected) << outputs[i];
    EXPECT_EQ(reader.getExtents(node.inode), expected);
    if (expected.size() > 1) ++severalRuns;
  }
  // mkfs.ext4 keeps the zero blocks of b/holey as a hole.
  if (GetParam().mkfs) {
    EXPECT_GE(severalRuns, 1u);
  }
}

TEST_P(ReaderPeerTest, ReadsEqualTheSource) {
  EXT4Reader reader(image().string());
  const std::uint64_t blockSize = reader.blockSize();
  for (const auto& path : sourcePaths(source.path())) {
    SCOPED_TRACE(path);
    const struct stat status = statOf(source / path);
    if (S_ISREG(status.st_mode)) {
      const std::string contents = testsupport::readFile(source / path);
      const auto read = reader.readFile("/" + path);
      ASSERT_EQ(std::string(read.begin(), read.end()), contents);
      // Windows across every block boundary, through a caller's buffer.
      std::vector<std::uint8_t> window(24);
      for (std::uint64_t boundary = blockSize; boundary < contents.size(); boundary += blockSize) {
        const std::size_t count = reader.readFile("/" + path, window, boundary - 12);
        const std::size_t expected = std::min<std::size_t>(24, contents.size() - (boundary - 12));
        ASSERT_EQ(count, expected);
        ASSERT_EQ(std::string(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(count)),
                  contents.substr(boundary - 12, count))
            << "at " << boundary;
      }
    } else if (S_ISLNK(status.st_mode)) {
      // A link resolves to what its target names, where that exists.
      const fs::path target = fs::read_symlink(source / path);
      const fs::path named =
          target.is_absolute() ? target.relative_path() : fs::path(path).parent_path() / target;
      std::error_code missing;
      if (fs::exists(source / named, missing)) {
        EXPECT_EQ(reader.resolvePath("/" + path, true, 40).inodeNum,
                  reader.resolvePath("/" + named.string(), true, 40).inodeNum);
      } else {
        EXPECT_FALSE(reader.exists("/" + path));
        EXPECT_TRUE(reader.exists("/" + path, false));
      }
    } else if (S_ISDIR(status.st_mode)) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(source / path))
        names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(reader.listDirectory("/" + path), names);
    }
  }
}

// bsdtar's listing of the export: every source entry with its type, mode,
// owner, size and link target; hard links as hard-link members after all
// others, naming the member that carries the data; directories before what
// they hold. Unpacked by bsdtar, the members give back the source's
// contents, attributes and modification times.
TEST_P(ReaderPeerTest, ExportMatchesTheSource) {
  const fs::path archive = work / "export.tar";
  EXT4Reader reader(image().string());
  reader.exportArchive(archive.string());
  const auto listing = ext4test::bsdtarList(archive);

  // The regular member of each hard-linked file is its name in the tree.
  std::map<std::string, std::string> hardLinkTargets;
  for (const auto& [path, inode] : reader.hardlinks()) {
    for (const auto& [name, number] : namesOf(reader))
      if (number == inode && !reader.hardlinks().contains(name)) hardLinkTargets[path] = name;
  }
  std::map<std::string, ext4test::TarMember> expected;
  expected["lost+found"] = ext4test::TarMember{"drwx------", 0, 0, 0, "", ""};
  for (const auto& path : sourcePaths(source.path())) {
    const struct stat status = statOf(source / path);
    if (S_ISFIFO(status.st_mode)) continue;  // devices, FIFOs and sockets are not exported
    ext4test::TarMember member;
    const auto bits = status.st_mode;
    const auto flag = [&](mode_t bit, mode_t special, char set, char setOnly, char plain) {
      if (bits & special) return (bits & bit) ? set : setOnly;
      return (bits & bit) ? plain : '-';
    };
    member.mode = std::string(1, S_ISDIR(bits)                    ? 'd'
                                 : S_ISLNK(bits)                  ? 'l'
                                 : hardLinkTargets.contains(path) ? 'h'
                                                                  : '-') +
                  ((bits & S_IRUSR) ? 'r' : '-') + ((bits & S_IWUSR) ? 'w' : '-') +
                  flag(S_IXUSR, S_ISUID, 's', 'S', 'x') + ((bits & S_IRGRP) ? 'r' : '-') +
                  ((bits & S_IWGRP) ? 'w' : '-') + flag(S_IXGRP, S_ISGID, 's', 'S', 'x') +
                  ((bits & S_IROTH) ? 'r' : '-') + ((bits & S_IWOTH) ? 'w' : '-') +
                  flag(S_IXOTH, S_ISVTX, 't', 'T', 'x');
    member.uid = status.st_uid;
    member.gid = status.st_gid;
    if (S_ISREG(bits) && !hardLinkTargets.contains(path))
      member.size = static_cast<std::uint64_t>(status.st_size);
    if (S_ISLNK(bits)) member.symlinkTarget = fs::read_symlink(source / path).string();
    if (hardLinkTargets.contains(path)) member.hardlinkTarget = hardLinkTargets.at(path);
    expected[path] = member;
  }
  EXPECT_EQ(listing.members, expected);

  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < listing.order.size(); ++i) position[listing.order[i]] = i;
  EXPECT_EQ(position.size(), listing.order.size()) << "a path is listed twice";
  for (const auto& [path, member] : listing.members) {
    const auto parent = fs::path(path).parent_path().string();
    if (!parent.empty()) {
      EXPECT_LT(position.at(parent), position.at(path)) << path;
    }
    if (!member.hardlinkTarget.empty()) {
      EXPECT_GE(position.at(path), listing.order.size() - reader.hardlinks().size()) << path;
    }
  }

  // Unpacked: contents, attributes, times and shared inodes.
  ext4test::SourceDirectory unpacked;
  testsupport::runExpectingSuccess(
      {"bsdtar", "-x", "--xattrs", "-f", archive.string(), "-C", unpacked.path().string()});
  std::map<ino_t, ino_t> sharedInodes;
  for (const auto& path : sourcePaths(source.path())) {
    SCOPED_TRACE(path);
    const struct stat want = statOf(source / path);
    if (S_ISFIFO(want.st_mode)) continue;
    const struct stat got = statOf(unpacked / path);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(ext4test::xattrsOf(unpacked / path), ext4test::xattrsOf(source / path));
    if (!S_ISDIR(want.st_mode)) {
      EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    }
    if (S_ISREG(want.st_mode)) {
      EXPECT_EQ(testsupport::readFile(unpacked / path), testsupport::readFile(source / path));
      const auto [known, inserted] = sharedInodes.emplace(want.st_ino, got.st_ino);
      if (!inserted) {
        EXPECT_EQ(got.st_ino, known->second);
      }
    }
  }
}

// Images the reader would misread (no extents: every file a block map; inline
// data: small files and directories inside their inodes) are refused by name
// instead of reading as empty; features that change nothing for reading are not.
TEST(ReaderFeatures, ImagesNeedingWhatTheReaderCannotReadAreRefused) {
  testsupport::TemporaryDirectory work;
  const fs::path source = work / "source";
  fs::create_directories(source / "d");
  writeBytes(source / "one", "1");
  writeBytes(source / "d/file", "contents");
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::optional<std::string> refused;
  };
  for (const Case& c : std::vector<Case>{
           {"ext2",
            {"-O", "^extent,^64bit,^flex_bg,^huge_file,^dir_nlink,^extra_isize"},
            "extent missing (an ext2/ext3 image)"},
           {"inline data", {"-O", "inline_data"}, "inline_data"},
           {"inline data without extents",
            {"-O", "inline_data,^extent,^64bit"},
            "inline_data, extent missing (an ext2/ext3 image)"},
           {"plain", {}, std::nullopt},
           {"64bit with metadata checksums",
            {"-O", "64bit,metadata_csum,metadata_csum_seed,large_dir"},
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path image = work / "image.ext4";
    fs::remove(image);
    ext4test::mkfsFromTree(source, image, {.extraOptions = c.options});
    if (c.refused) {
      const auto error = testsupport::thrownBy<Error>([&] { EXT4Reader reader(image.string()); });
      EXPECT_EQ(error.kind(), Error::Kind::unsupportedFeatures);
      EXPECT_EQ(error.description(), "image filesystem features not supported: " + *c.refused);
    } else {
      EXT4Reader reader(image.string());
      EXPECT_EQ(reader.listDirectory("/"), (std::vector<std::string>{"d", "lost+found", "one"}));
      const auto bytes = reader.readFile("/d/file");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "contents");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ReaderPeerTest,
                         ::testing::Values(ImageKind{"mkfs4KiB", true, 4096, true},
                                           ImageKind{"mkfs4KiBWithoutJournal", true, 4096, false},
                                           ImageKind{"mkfs1KiB", true, 1024, true},
                                           ImageKind{"mkfs1KiBWithoutJournal", true, 1024, false},
                                           ImageKind{"formatter4KiB", false, 4096, false},
                                           ImageKind{"formatter4KiBWithJournal", false, 4096, true},
                                           ImageKind{"formatter1KiB", false, 1024, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
