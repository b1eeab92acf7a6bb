/*
 * Writes archives through ArchiveWriter and checks them with separate programs, GNU tar and
 * bsdtar, and in places by reading them back through ArchiveReader. Listings are reduced to "mode
 * name" strings, so one expected list serves both tools. The first tests build members in memory
 * with makeEntry; the later ones archive a real directory tree that the derived fixture lays out.
 * An archive is inspected after finishEncoding, since the output is complete only then. The
 * remaining checks pin down which exception type and message each misuse or output failure gives.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "ArchiveTestSupport.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/ArchiveWriter.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelArchive;
using archivetest::bytesOf;
using archivetest::run;

// "mode name" or "mode name -> target" for every member a listing shows.
// GNU tar prints 5 fields before the name, bsdtar 8.
std::vector<std::string> listing(const std::vector<std::string>& command, int fieldsBeforeName) {
  std::vector<std::string> members;
  std::istringstream lines(run(command));
  std::string line;
  while (std::getline(lines, line)) {
    // The mode counts as one of the fields, so the skipping loop starts at 1. For GNU tar's 5 it
    // drops four: owner/group, size, date and time.
    std::istringstream fields(line);
    std::string mode, skipped, name;
    fields >> mode;
    for (int i = 1; i < fieldsBeforeName; ++i) fields >> skipped;
    // Taking the rest of the line, not one more word, keeps " -> target" in a symbolic link's
    // name. std::ws drops the padding before it.
    std::getline(fields >> std::ws, name);
    members.push_back(mode + " " + name);
  }
  return members;
}

std::vector<std::string> gnuListing(const fs::path& archive) {
  return listing({"tar", "--numeric-owner", "-tvf", archive.string()}, 5);
}
std::vector<std::string> bsdListing(const fs::path& archive) {
  return listing({"bsdtar", "--numeric-owner", "-tvf", archive.string()}, 8);
}

// Owner, group and modification time are fixed so that tests can look for them later. The size
// goes into the header, so callers pass the length of the data they will write; the default of 0
// suits directories, links and empty files.
WriteEntry makeEntry(const std::string& path, FileResourceType type, std::uint16_t permissions,
                     std::int64_t size = 0) {
  WriteEntry entry;
  entry.setPath(path);
  entry.setFileType(type);
  entry.setPermissions(permissions);
  entry.setSize(size);
  entry.setOwner(1000);
  entry.setGroup(1001);
  entry.setModificationDate(JSONCoding::Date::fromUnixSeconds(1700000000));
  return entry;
}

// Writes the same five members in each of the three ways a writer offers.
void writeSampleMembers(ArchiveWriter& writer) {
  // A directory has no body, hence nullopt; the symbolic link below passes an empty vector
  // instead, so both ways of giving no data are used.
  writer.writeEntry(makeEntry("d/", FileResourceType::directory, 0750), std::nullopt);
  writer.writeEntry(makeEntry("d/f", FileResourceType::regular, 0640, 5), bytesOf("hello"));
  const std::vector<std::uint8_t> raw = bytesOf("raw");
  writer.writeEntry(makeEntry("d/g", FileResourceType::regular, 0604, 3), std::span<const std::uint8_t>(raw));
  auto link = makeEntry("d/l", FileResourceType::symbolicLink, 0777);
  link.setSymlinkTarget("f");
  writer.writeEntry(link, std::vector<std::uint8_t>{});
  // The transaction writer takes the header first, then the data in pieces, then finish(). The two
  // chunks of 5 bytes add up to the 10 announced in the header.
  auto transaction = writer.makeTransactionWriter();
  transaction->writeHeader(makeEntry("t", FileResourceType::regular, 0644, 10));
  const auto first = bytesOf("01234"), second = bytesOf("56789");
  transaction->writeChunk(first);
  transaction->writeChunk(second);
  transaction->finish();
}

// What listing() must return for writeSampleMembers, in writing order. The modes are the octal
// ones spelled out, so 0604 becomes rw----r--. A change to the sample members must be made here
// too.
const std::vector<std::string> sampleListing = {
    "drwxr-x--- d/", "-rw-r----- d/f", "-rw----r-- d/g", "lrwxrwxrwx d/l -> f", "-rw-r--r-- t",
};

// Needs both outside tools for every test. GoogleTest builds a new fixture object for each test,
// so tmp is not shared between them.
class ArchiveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("tar");
    NARVO_REQUIRE_PROGRAM("bsdtar");
  }
  testsupport::TemporaryDirectory tmp;
};

TEST_F(ArchiveWriterTest, MembersAreListedByGNUTarAndBsdtar) {
  NARVO_REQUIRE_PROGRAM("zstd");
  struct Case {
    Format format;
    Filter filter;
    std::vector<Options> options;
  };
  // Each row varies format, filter and options together, while the expected members stay the same.
  // The format and filter also make up the file name, which keeps the outputs apart.
  const std::vector<Case> cases = {
      {Format::paxRestricted, Filter::none, {Options::xattrformat(Options::XattrFormat::schily)}},
      {Format::pax, Filter::gzip, {Options::compressionLevel(9)}},
      {Format::gnutar, Filter::zstd, {}},
      {Format::ustar, Filter::gzip, {}},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp / (std::string(rawValue(c.format)) + "." + std::string(rawValue(c.filter)));
    ArchiveWriter writer(c.format, c.filter, c.options, ArchiveWriterConfiguration::defaultLocales, file);
    writeSampleMembers(writer);
    // The writer is still alive while the tools read the file, so the archive has to be completed
    // explicitly here and not left to the destructor.
    writer.finishEncoding();

    EXPECT_EQ(gnuListing(file), sampleListing) << file;
    EXPECT_EQ(bsdListing(file), sampleListing) << file;
    // The listing shows no contents, so one member from each way of writing data is extracted:
    // optional vector, span and transaction chunks.
    EXPECT_EQ(run({"bsdtar", "-xOf", file.string(), "d/f"}), "hello");
    EXPECT_EQ(run({"bsdtar", "-xOf", file.string(), "d/g"}), "raw");
    EXPECT_EQ(run({"tar", "-xOf", file.string(), "t"}), "0123456789");
    // listing() throws the owner field away, so the numeric owner and group are looked up in the
    // raw output.
    EXPECT_NE(run({"tar", "--numeric-owner", "-tvf", file.string(), "d/f"}).find(" 1000/1001 "),
              std::string::npos);
  }
}

TEST_F(ArchiveWriterTest, OtherFormatsAndDescriptors) {
  struct Case {
    Format format;
    std::vector<Options> options;
    std::string magic;  // the first bytes the format begins with
  };
  const std::vector<Case> cases = {
      {Format::zip, {Options::compression(Options::Compression::store)}, "PK\x03\x04"},
      {Format::cpioNewc, {}, "070701"},
      {Format::cpio, {}, "070707"},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp / std::string(rawValue(c.format));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
      // This constructor takes no destination; open(fd) supplies it before the first entry. The
      // inner block destroys the writer before the descriptor is tested, so neither finishEncoding
      // nor the destructor may close it.
      ArchiveWriter writer(ArchiveWriterConfiguration{c.format, Filter::none, c.options, {"C.UTF-8"}});
      writer.open(fd);
      writer.writeEntry(makeEntry("d/f", FileResourceType::regular, 0640, 5), bytesOf("hello"));
      writer.finishEncoding();
    }
    // The descriptor stays the caller's.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
    // Comparing the leading bytes shows that the requested format was written, which extraction
    // alone would not, since bsdtar detects the format itself.
    EXPECT_EQ(testsupport::readFile(file).substr(0, c.magic.size()), c.magic) << rawValue(c.format);
    EXPECT_EQ(run({"bsdtar", "-xOf", file.string(), "d/f"}), "hello") << rawValue(c.format);
  }
}

TEST_F(ArchiveWriterTest, ReadBackByOurReader) {
  const fs::path file = tmp / "round.tar";
  {
    ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales, file);
    // Mode 04755 carries the set-user-ID bit, so the read-back also covers permission bits above
    // 0777.
    auto entry = makeEntry("x", FileResourceType::regular, 04755, 2);
    entry.setXattrs({{"user.note", bytesOf("n")}});
    // The half second checks that fractions of a second survive the round trip; 1.5 has an exact
    // binary form, so comparing for equality works.
    entry.setContentAccessDate(JSONCoding::Date::fromUnixSeconds(1700000001.5));
    writer.writeEntry(entry, bytesOf("ok"));
    writer.finishEncoding();
  }
  ArchiveReader reader(file);
  auto member = reader.makeIterator().next();
  // Must stop the test here, because the lines below dereference the member.
  ASSERT_TRUE(member);
  EXPECT_EQ(member->entry.path(), "x");
  EXPECT_EQ(member->entry.permissions(), 04755);
  EXPECT_EQ(member->entry.owner(), 1000u);
  EXPECT_EQ(member->entry.group(), 1001u);
  EXPECT_EQ(member->entry.xattrs(), (WriteEntry::Xattrs{{"user.note", bytesOf("n")}}));
  EXPECT_EQ(member->entry.modificationDate(), JSONCoding::Date::fromUnixSeconds(1700000000));
  EXPECT_EQ(member->entry.contentAccessDate(), JSONCoding::Date::fromUnixSeconds(1700000001.5));
  EXPECT_EQ(member->data, bytesOf("ok"));
}

TEST_F(ArchiveWriterTest, LifecycleAndShortMembers) {
  const fs::path file = tmp / "life.tar";
  ArchiveWriter writer(Format::gnutar, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales, file);
  auto transaction = writer.makeTransactionWriter();
  // Fewer bytes than the header announced: finish() still reports nothing.
  transaction->writeHeader(makeEntry("short", FileResourceType::regular, 0644, 100));
  // Only 3 of the announced 100 bytes are written. The extraction at the end of the test expects
  // the other 97 as zero bytes.
  transaction->writeChunk(bytesOf("abc"));
  EXPECT_NO_THROW(transaction->finish());
  // An entry made with the writer uses its character-set conversion.
  WriteEntry empty(writer);
  empty.setPath("empty");
  empty.setFileType(FileResourceType::regular);
  empty.setPermissions(0644);
  empty.setSize(0);
  writer.writeEntry(empty, std::vector<std::uint8_t>{});
  writer.finishEncoding();
  // Finishing twice is allowed: the second call does nothing visible, and underlying() is null
  // from then on.
  EXPECT_NO_THROW(writer.finishEncoding());
  EXPECT_EQ(writer.underlying(), nullptr);

  // Every call here must be refused once the archive is finished, including those on a transaction
  // writer that was made before. The directory passed to archiveDirectory exists, so a missing
  // path cannot be the cause of the error.
  const std::vector<std::function<void()>> afterFinish = {
      [&] { writer.writeEntry(makeEntry("late", FileResourceType::regular, 0644), bytesOf("")); },
      [&] { writer.open(tmp / "again.tar"); },
      [&] { writer.setOptions({}); },
      [&] { writer.archiveDirectory(tmp.path()); },
      [&] { transaction->writeHeader(makeEntry("late", FileResourceType::regular, 0644)); },
      [&] { transaction->writeChunk(bytesOf("x")); },
      [&] { transaction->finish(); },
  };
  // ADD_FAILURE does not leave the loop, so one call that wrongly succeeds does not hide the
  // results of the others. The index tells which one it was.
  for (std::size_t i = 0; i < afterFinish.size(); ++i) {
    try {
      afterFinish[i]();
      ADD_FAILURE() << "call " << i << " worked after finishEncoding";
    } catch (const ArchiveError& error) {
      EXPECT_STREQ(error.what(), "no underlying archive was provided.") << i;
    }
  }
  // Both members are present in writing order, and none of the refused "late" entries reached the
  // file.
  EXPECT_EQ(gnuListing(file), (std::vector<std::string>{"-rw-r--r-- short", "-rw-r--r-- empty"}));
  EXPECT_EQ(run({"tar", "-xOf", file.string(), "short"}), std::string("abc") + std::string(97, '\0'));
}

TEST_F(ArchiveWriterTest, ConfigurationAndOutputFailures) {
  // Returns the caught error so that its fields can be checked, or nullopt when the body did not
  // throw. An exception of another type passes through and fails the test.
  auto libarchiveFailure = [](const std::function<void()>& body) -> std::optional<LibArchiveError> {
    try {
      body();
    } catch (const LibArchiveError& error) {
      return error;
    }
    return std::nullopt;
  };
  // Does the same for ArchiveError but returns its text. "no failure" matches none of the expected
  // messages, so a body that succeeds fails the comparison.
  auto archiveFailure = [](const std::function<void()>& body) -> std::string {
    try {
      body();
    } catch (const ArchiveError& error) {
      return error.description();
    }
    return "no failure";
  };

  // An empty locale list leaves nothing to try, and the message prints it as [].
  EXPECT_EQ(archiveFailure([] {
              ArchiveWriter(ArchiveWriterConfiguration{Format::pax, Filter::none, {}, {}});
            }),
            "failed to set locale to []");
  EXPECT_EQ(archiveFailure([] {
              ArchiveWriter(ArchiveWriterConfiguration{Format::pax, Filter::rpm, {}, {"C.UTF-8"}});
            }),
            "unable to set the archive filter rpm, code -30");

  // Warnings count as failures: an option no module takes.
  auto option = libarchiveFailure([] {
    ArchiveWriter(
        ArchiveWriterConfiguration{Format::pax, Filter::none, {Options::compressionLevel(9)}, {"C.UTF-8"}});
  });
  ASSERT_TRUE(option);
  EXPECT_EQ(option->source.kind(), ArchiveError::Kind::unableToSetOption);
  EXPECT_FALSE(option->description.empty());

  // missing-dir is never created, so the output file cannot be opened. The description must name
  // the path, not just the error.
  auto open = libarchiveFailure(
      [&] { ArchiveWriter(Format::pax, Filter::none, {}, {"C.UTF-8"}, tmp / "missing-dir/x.tar"); });
  ASSERT_TRUE(open);
  EXPECT_EQ(open->source.kind(), ArchiveError::Kind::unableToOpenArchive);
  EXPECT_NE(open->description.find("missing-dir"), std::string::npos) << open->description;

  // A ustar header holds a name of up to 100 bytes plus a prefix of up to 155, split at a slash.
  // 300 letters without a slash cannot fit, so writing the header fails.
  ArchiveWriter ustar(Format::ustar, Filter::none, {}, {"C.UTF-8"}, tmp / "ustar.tar");
  auto header = libarchiveFailure([&] {
    ustar.writeEntry(makeEntry(std::string(300, 'n'), FileResourceType::regular, 0644), bytesOf(""));
  });
  ASSERT_TRUE(header);
  EXPECT_EQ(header->source.kind(), ArchiveError::Kind::unableToWriteEntryHeader);

  // An output that takes no bytes fails when the archive is closed.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // Opening /dev/full succeeds; it is writes to it that fail, for lack of space.
  ASSERT_GE(full, 0);
  ArchiveWriter writer(ArchiveWriterConfiguration{Format::pax, Filter::none, {}, {"C.UTF-8"}});
  writer.open(full);
  writer.writeEntry(makeEntry("f", FileResourceType::regular, 0644, 2), bytesOf("ok"));
  // rfind with position 0 returns 0 only if the text starts with this prefix, so the code that
  // follows is left open.
  EXPECT_EQ(archiveFailure([&] { writer.finishEncoding(); }).rfind("unable to close the archive, code ", 0),
            0u);
  ::close(full);
}

// Builds a tree with one item for each case directory archiving must decide on: nested
// directories, a large file, links that stay inside or lead out, a hard link and a named pipe. The
// expected listings in the tests below depend on these exact names and modes.
class DirectoryArchiveTest : public ArchiveWriterTest {
 protected:
  void SetUp() override {
    ArchiveWriterTest::SetUp();
    // The mask belongs to the whole process and shapes the modes of new files. Fixing it at 022
    // makes a.txt list as -rw-r--r-- whatever the caller's mask is; TearDown restores the old one.
    // fs::permissions below sets modes directly, unaffected by it.
    oldMask_ = ::umask(022);
    tree = tmp / "tree";
    fs::create_directories(tree / "sub");
    fs::create_directories(tmp / "outside");
    fs::permissions(tree, fs::perms(0750));
    fs::permissions(tree / "sub", fs::perms(0700));
    testsupport::writeFile(tree / "a.txt", "A");
    // 5242883 bytes, an odd number, so the contents cannot end on an even block or buffer boundary
    // and the last piece is a partial one.
    big.assign(5 * 1024 * 1024 + 3, 'b');
    testsupport::writeFile(tree / "sub/b.bin", big);
    fs::permissions(tree / "sub/b.bin", fs::perms(0600));
    // Relative targets resolve from the link's own directory: "../a.txt" from sub is tree/a.txt,
    // still inside, while "../../outside" below climbs to tmp/outside.
    fs::create_symlink("../a.txt", tree / "sub/inside");
    // An absolute target, which the listings expect to be kept as it stands, unlike the relative
    // link that leaves the tree.
    fs::create_symlink("/etc/passwd", tree / "abs");
    fs::create_symlink("../../outside", tree / "sub/escape");
    fs::create_directory_symlink("sub", tree / "dirlink");
    fs::create_hard_link(tree / "a.txt", tree / "a-hard");
    // The expected listings have no entry for the pipe. Opening one for reading can block until a
    // writer appears, so treating it as a file could hang the test.
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0);
  }
  void TearDown() override { ::umask(oldMask_); }

  fs::path tree;
  std::string big;
  mode_t oldMask_ = 0;
};

TEST_F(DirectoryArchiveTest, WholeTreeWithRootFirstAndLinksKeptInside) {
  const fs::path file = tmp / "tree.tar";
  ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales, file);
  writer.archiveDirectory(tree);
  writer.finishEncoding();

  const auto gnu = gnuListing(file);
  ASSERT_FALSE(gnu.empty());
  // The root comes first, under the name "./" and with its own mode 0750.
  EXPECT_EQ(gnu.front(), "drwxr-x--- ./");
  // Directory iteration has no fixed order, so the other members are compared as a set. sub/escape
  // and pipe are left out, and dirlink appears as a link with nothing listed beneath it.
  const std::set<std::string> rest(gnu.begin() + 1, gnu.end());
  EXPECT_EQ(rest, (std::set<std::string>{"-rw-r--r-- a.txt", "-rw-r--r-- a-hard", "drwx------ sub/",
                                         "-rw------- sub/b.bin", "lrwxrwxrwx sub/inside -> ../a.txt",
                                         "lrwxrwxrwx abs -> /etc/passwd", "lrwxrwxrwx dirlink -> sub"}));
  // A set merges equal strings, so a duplicate shows only in the count: 7 members and the root
  // make 8.
  EXPECT_EQ(gnu.size(), rest.size() + 1) << "a member was written twice";
  auto position = [&](const std::string& member) {
    return std::find(gnu.begin(), gnu.end(), member) - gnu.begin();
  };
  // A parent must precede its contents, so that extraction in order finds the directory already
  // there.
  EXPECT_LT(position("drwx------ sub/"), position("-rw------- sub/b.bin"));
  EXPECT_EQ(bsdListing(file), gnu);

  ArchiveReader reader(file);
  auto member = reader.extractFile("sub/b.bin");
  EXPECT_EQ(member.data.size(), big.size());
  EXPECT_TRUE(std::equal(member.data.begin(), member.data.end(), big.begin()));
  // The second name of the hard-linked file must carry its own data, not refer to a.txt.
  EXPECT_EQ(ArchiveReader(file).extractFile("a-hard").data, bytesOf("A"));
}

// Paths relative to the working directory ("." above all) archive exactly
// what the same absolute paths do, links inside the tree included.
TEST_F(DirectoryArchiveTest, RelativePathsArchiveWhatAbsoluteOnesDo) {
  // The working directory is shared by the whole process. The guard puts it back however the test
  // ends, and before the fixture's temporary directory is destroyed.
  const fs::path previous = fs::current_path();
  struct Return {
    fs::path to;
    ~Return() { fs::current_path(to); }
  } returning{previous};
  // Finishes and destroys the writer before listing the file. The results are compared as vectors,
  // so the order of members must match as well.
  auto listing = [&](const std::string& name, const std::function<void(ArchiveWriter&)>& write) {
    const fs::path file = tmp / name;
    {
      ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales, file);
      write(writer);
      writer.finishEncoding();
    }
    return gnuListing(file);
  };
  // Both reference archives are made from absolute paths before the working directory changes.
  const auto whole = listing("absolute.tar", [&](ArchiveWriter& w) { w.archiveDirectory(tree); });
  const auto listed = listing("listed.tar", [&](ArchiveWriter& w) {
    w.archive({tree / "sub", tree / "dirlink"}, tree);
  });
  fs::current_path(tree);
  EXPECT_EQ(listing("dot.tar", [](ArchiveWriter& w) { w.archiveDirectory("."); }), whole);
  EXPECT_EQ(listing("listed-dot.tar", [](ArchiveWriter& w) { w.archive({"sub", "dirlink"}, "."); }), listed);
  // From inside sub, ".." names the tree, so the working directory is itself part of what gets
  // archived.
  fs::current_path(tree / "sub");
  EXPECT_EQ(listing("up.tar", [](ArchiveWriter& w) { w.archiveDirectory(".."); }), whole);
}

TEST_F(DirectoryArchiveTest, FailuresOfTheTree) {
  ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales,
                       tmp / "x.tar");
  try {
    writer.archiveDirectory(tmp / "missing");
    FAIL() << "a missing directory was archived";
  } catch (const ArchiveError& error) {
    // The message carries the failing call, the full path and the system's error text.
    EXPECT_EQ(error.description(), "failed to create archive: lstat failed for '" +
                                       (tmp / "missing").string() + "': No such file or directory");
  }
  try {
    writer.archiveDirectory(tree / "a.txt");
    FAIL() << "a file was archived as a directory";
  } catch (const std::system_error& error) {
    // This failure comes as std::system_error, not ArchiveError. Error codes are equal only if
    // value and category both match, so it must be ENOTDIR in the generic category.
    EXPECT_EQ(error.code(), std::error_code(ENOTDIR, std::generic_category()));
  }
}

TEST_F(DirectoryArchiveTest, ListedPathsRelativeToABase) {
  const fs::path file = tmp / "listed.tar";
  {
    ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales, file);
    // The trailing slash on the base must not alter the stored names: tree/sub still becomes
    // "sub/".
    writer.archive({tree / "sub", tree / "a.txt"}, tmp / "tree/");
    writer.finishEncoding();
  }
  const auto gnu = gnuListing(file);
  // The four are sub/, its two kept items and a.txt. Listed paths keep their order, so the first
  // and last are fixed, while the contents of sub between them are compared as a set.
  ASSERT_EQ(gnu.size(), 4u);
  EXPECT_EQ(gnu.front(), "drwx------ sub/");
  EXPECT_EQ(gnu.back(), "-rw-r--r-- a.txt");
  EXPECT_EQ(std::set<std::string>(gnu.begin() + 1, gnu.end() - 1),
            (std::set<std::string>{"-rw------- sub/b.bin", "lrwxrwxrwx sub/inside -> ../a.txt"}));

  // The base itself is archived as "." followed by its contents.
  const fs::path whole = tmp / "whole.tar";
  {
    ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales, whole);
    writer.archive({tree}, tree);
    writer.finishEncoding();
  }
  const auto wholeListing = gnuListing(whole);
  ASSERT_FALSE(wholeListing.empty());
  EXPECT_EQ(wholeListing.front(), "drwxr-x--- ./");
  // The root and the same seven members that archiveDirectory gives for this tree.
  EXPECT_EQ(wholeListing.size(), 8u);

  ArchiveWriter writer(Format::pax, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales,
                       tmp / "y.tar");
  // Three ways to be outside: a sibling of the base, a path that begins with the base but leaves
  // it through "..", and an unrelated absolute path. The second shows that comparing leading text
  // is not enough.
  for (const fs::path& outside : {tmp / "outside", tree / "../outside", fs::path("/etc/passwd")}) {
    try {
      writer.archive({outside}, tmp / "tree/");
      ADD_FAILURE() << outside << " was archived";
    } catch (const ArchiveError& error) {
      // The message quotes the path as it was passed, ".." included, but the base without its
      // trailing slash.
      EXPECT_EQ(error.description(),
                "failed to create archive: '" + outside.string() + "' is not under '" + tree.string() + "'");
    }
  }
}

}  // namespace
