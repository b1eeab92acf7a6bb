/*
 * Packs a small directory tree with Archiver::compress and judges the result from outside, by
 * listing and extracting it with tar and bsdtar. A chooser callback is offered the paths and
 * decides whether each is stored, under which name and with which owner and permissions. The
 * digest that compress returns is compared between runs to show which changes affect it. The
 * fixture builds a new tree in a temporary directory for each test, and tests that need more files
 * add them before compressing.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "Services/ContainerAPIService/Client/Archiver.h"
#include "TestSupport.h"
#include "VantrelOCI/SHA256.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace {

namespace fs = std::filesystem;
using ContainerAPIClient::Archiver;
using VantrelArchive::ArchiveWriterConfiguration;
using VantrelArchive::Filter;
using VantrelArchive::Format;

ArchiveWriterConfiguration paxRestricted() {
  return {Format::paxRestricted, Filter::none, {}, ArchiveWriterConfiguration::defaultLocales};
}

// Accepts every path under its relative name, as the image builder does.
Archiver::Chooser everything(const fs::path& source) {
  // The source is copied into the lambda, which outlives the reference parameter.
  // lexically_relative works on the text of the paths, so a symlink keeps its own name and is not
  // resolved to its target.
  return [source](const fs::path& url) {
    // The three empty fields override nothing, so the entry keeps the file's own owner, group and
    // permissions.
    return Archiver::ArchiveEntryInfo{url, url.lexically_relative(source), {}, {}, {}};
  };
}

std::string hex(const VantrelOCI::SHA256Value& digest) {
  std::ostringstream out;
  // std::hex drops leading zeros, so bytes below 16 get one added: 10 becomes "0a". The int cast
  // keeps a byte from being printed as a character.
  for (auto byte : digest) out << std::hex << (byte < 16 ? "0" : "") << int(byte);
  return out.str();
}

void setModificationTime(const fs::path& path, time_t seconds) {
  // lutimes changes a symlink itself where utimes would change its target. The two values are
  // access and modification time. A failed assertion leaves this helper but not the test that
  // called it.
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// One line of a `tar -tv` listing, split into its words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  // Runs of blanks count as one separator, which absorbs the padding bsdtar puts between columns.
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) result.push_back(line);
  return result;
}

struct Listed {
  std::string mode;
  std::string owner;  // "uid/gid" or "uid gid"
  std::string name;   // with " -> target" for links
};

// GNU tar: "drwxr-xr-x 0/0 0 2024-01-01 10:00 a/"; bsdtar: "drwxr-xr-x  0 0 0 0 Jan  1  2024 a/".
std::vector<Listed> listing(const std::string& program, const fs::path& archive) {
  // Numeric ids keep the listing independent of the user and group names known to the machine.
  const auto output =
      testsupport::runExpectingSuccess({program, "--numeric-owner", "-tvf", archive.string()});
  std::vector<Listed> result;
  for (const auto& line : lines(output)) {
    const auto w = words(line);
    const bool gnu = program == "tar";
    // GNU tar prints mode, owner, size, date and time before the name, which makes it word 5.
    // bsdtar prints mode, link count, uid, gid, size and three date words, which makes it word 8.
    const std::size_t nameAt = gnu ? 5 : 8;
    // A line too short to hold a name is reported and left out, so the list can be shorter than
    // the output; callers check its size before indexing.
    if (w.size() <= nameAt) {
      ADD_FAILURE() << "unexpected listing line: " << line;
      continue;
    }
    std::string name = w[nameAt];
    // Puts "link -> a/b" together again from its three words. Single spaces are used, so a name
    // with several blanks in a row would not survive.
    for (std::size_t i = nameAt + 1; i < w.size(); ++i) name += " " + w[i];
    // bsdtar's separate uid and gid columns are joined as "uid/gid" so that one expected value
    // serves both tools.
    result.push_back({w[0], gnu ? w[1] : w[2] + "/" + w[3], name});
  }
  return result;
}

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source / "a");
    testsupport::writeFile(source / "a" / "b", "inside a\n");
    // This name tests the ordering: '-' sorts before '/', so in path order "a-b" comes between "a"
    // and "a/b", whereas a plain directory walk would finish "a" first.
    testsupport::writeFile(source / "a-b", "sibling\n");
    testsupport::writeFile(source / "b", "top\n");
    // Gives one file a mode of its own, so that a fixed mode for all files would show in the
    // listing.
    fs::permissions(source / "b", fs::perms(0755));
    fs::create_symlink("a/b", source / "link");
    fs::create_directory_symlink("a", source / "linked-dir");
  }

  // Declared first because the two paths below are built from it.
  testsupport::TemporaryDirectory scratch;
  fs::path source = scratch / "context";
  // Lies outside the source, so an archive never packs itself. The "out" directory is not created
  // here, which leaves that to compress.
  fs::path destination = scratch / "out" / "context.tar";
};

TEST_F(ArchiverTest, OuterToolsListMembersInPathOrderWithModesOwnersAndLinkTargets) {
  NARVO_REQUIRE_PROGRAM("bsdtar");
  std::vector<fs::path> asked;
  Archiver::compress(source, destination, false, paxRestricted(), [&](const fs::path& url) {
    asked.push_back(url);
    Archiver::ArchiveEntryInfo info{url, url.lexically_relative(source), {}, {}, {}};
    // Only this entry overrides owner and mode; the others must show the values found on disk.
    if (url.filename() == "a-b") {
      info.owner = 1000;
      info.group = 1001;
      info.permissions = 0640;
    }
    return std::optional(info);
  });

  // The source itself is never offered, and the linked directory is not entered.
  const std::vector<fs::path> expectedAsked = {source / "a", source / "a-b",  source / "a/b",
                                               source / "b", source / "link", source / "linked-dir"};
  EXPECT_EQ(asked, expectedAsked);

  // The tree was created by this process, so entries without an override belong to its user and
  // group.
  const auto uid = std::to_string(::getuid());
  const auto gid = std::to_string(::getgid());
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"drwxr-xr-x", uid + "/" + gid, "a/"},          {"-rw-r-----", "1000/1001", "a-b"},
      {"-rw-r--r--", uid + "/" + gid, "a/b"},         {"-rwxr-xr-x", uid + "/" + gid, "b"},
      {"lrwxrwxrwx", uid + "/" + gid, "link -> a/b"}, {"lrwxrwxrwx", uid + "/" + gid, "linked-dir -> a"},
  };
  for (const std::string program : {"tar", "bsdtar"}) {
    const auto listed = listing(program, destination);
    // Must stop the test on a mismatch, because the loop below indexes the listing by the expected
    // count.
    ASSERT_EQ(listed.size(), expected.size()) << program;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& [mode, owner, name] = expected[i];
      EXPECT_EQ(listed[i].mode, mode) << program << " " << name;
      EXPECT_EQ(listed[i].owner, owner) << program << " " << name;
      // GNU tar prints directories with their "/", bsdtar as stored.
      EXPECT_TRUE(listed[i].name == name || listed[i].name + "/" == name)
          << program << ": " << listed[i].name;
    }
  }
  // A listing says nothing about contents, so one member is extracted to standard output and
  // compared.
  EXPECT_EQ(testsupport::runExpectingSuccess({"tar", "-xOf", destination.string(), "a/b"}), "inside a\n");
}

TEST_F(ArchiverTest, LargeFilesStreamWhole) {
  NARVO_REQUIRE_PROGRAM("bsdtar");
  std::string big;
  // Grows the text to at least 3145745 bytes, a little over three MiB, so its size is no round
  // number of blocks. The running numbers make a lost, repeated or swapped block visible.
  for (int i = 0; big.size() < 3 * 1048576 + 17; ++i) big += std::to_string(i) + ",";
  testsupport::writeFile(source / "big", big);
  Archiver::compress(source, destination, false, paxRestricted(), [&](const fs::path& url) {
    return url.filename() == "big" ? std::optional(Archiver::ArchiveEntryInfo{url, "big", {}, {}, {}})
                                   : std::nullopt;
  });
  EXPECT_EQ(testsupport::runExpectingSuccess({"bsdtar", "-xOf", destination.string(), "big"}), big);
}

TEST_F(ArchiverTest, DigestCoversWhatWasArchivedNotHowItWasWritten) {
  // Fixed times make the digests below comparable. The links are included because their own times
  // can count as well.
  for (const auto& path :
       {source / "a", source / "a/b", source / "a-b", source / "b", source / "link", source / "linked-dir"})
    setModificationTime(path, 1700000000);

  const auto first = Archiver::compress(source, destination, false, paxRestricted(), everything(source));
  const auto again = Archiver::compress(source, destination, false, paxRestricted(), everything(source));
  EXPECT_EQ(first, again);
  // Format, compression, locale and file name all differ here, so an equal digest shows that it is
  // computed from the entries and not from the archive's bytes.
  const auto gzippedGnu =
      Archiver::compress(source, scratch / "other.tgz", false,
                         {Format::gnutar, Filter::gzip, {}, {"C.UTF-8"}}, everything(source));
  EXPECT_EQ(first, gzippedGnu);

  // One second on one file is the only difference from the first run.
  setModificationTime(source / "a-b", 1700000001);
  const auto touched = Archiver::compress(source, destination, false, paxRestricted(), everything(source));
  EXPECT_NE(first, touched);

  const auto withOwner =
      Archiver::compress(source, destination, false, paxRestricted(), [&](const fs::path& url) {
        // Dereferencing is fine here because everything() returns an entry for each path it is
        // given.
        auto info = everything(source)(url);
        info->owner = 4242;
        return info;
      });
  // Compared with the touched run because the first one already differs by the modification time,
  // which would hide whether the owner counts.
  EXPECT_NE(touched, withOwner);

  testsupport::writeFile(source / "a-b", "changed\n");
  // Writing the file moved its modification time, so it is set back. Old and new text are both
  // eight bytes long, which leaves the content as the only difference.
  setModificationTime(source / "a-b", 1700000001);
  EXPECT_NE(touched, Archiver::compress(source, destination, false, paxRestricted(), everything(source)));
}

TEST_F(ArchiverTest, NothingChosenGivesAnEmptyArchiveAndTheDigestOfNothing) {
  // Refusing every path is not an error: the archive is still written, and tar can read it.
  const auto digest = Archiver::compress(source, destination, false, paxRestricted(),
                                         [](const fs::path&) { return std::nullopt; });
  EXPECT_EQ(hex(digest), hex(VantrelOCI::SHA256::hash(std::string_view())));
  EXPECT_EQ(testsupport::runExpectingSuccess({"tar", "-tf", destination.string()}), "");
}

TEST_F(ArchiverTest, SingleFileSourceIsOfferedOnce) {
  std::vector<fs::path> asked;
  Archiver::compress(source / "a" / "b", destination, false, paxRestricted(), [&](const fs::path& url) {
    asked.push_back(url);
    // The stored name comes from the chooser alone. The listing has this one line, so no entry is
    // added for the "renamed" directory.
    return std::optional(Archiver::ArchiveEntryInfo{url, "renamed/b", {}, {}, {}});
  });
  EXPECT_EQ(asked, std::vector<fs::path>{source / "a" / "b"});
  EXPECT_EQ(testsupport::runExpectingSuccess({"tar", "-tf", destination.string()}), "renamed/b\n");
}

TEST_F(ArchiverTest, FailuresLeaveNoDestination) {
  // A socket cannot be archived.
  VantrelOS::UniqueDescriptor socketFile(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socketPath = (source / "control.sock").string();
  // sun_path is a small fixed array. Requiring strictly less leaves room for the terminating zero
  // that strcpy writes.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding is what creates the socket file in the source tree. Its name sorts after "a", "a-b",
  // "a/b" and "b", so it is not the first entry the archiver meets.
  ASSERT_EQ(::bind(socketFile.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // One case fails because there is no source at all, the other because of a single entry inside a
  // valid one.
  const struct {
    fs::path source;
    Archiver::Error::Kind kind;
    std::string description;
  } cases[] = {
      {scratch / "missing", Archiver::Error::Kind::fileDoesNotExist,
       "file " + (scratch / "missing").string() + " does not exist"},
      {source, Archiver::Error::Kind::failedToCreateEntry, "failed to create entry"},
  };
  for (const auto& c : cases) {
    // An earlier archive at the destination is replaced, even by nothing.
    fs::create_directories(destination.parent_path());
    // Written again for each case, since the case before has removed it. Without an old file, a
    // compress that failed before touching the destination would pass unnoticed.
    testsupport::writeFile(destination, "old archive");
    const auto error = clienttests::thrownBy<Archiver::Error>(
        [&] { Archiver::compress(c.source, destination, false, paxRestricted(), everything(c.source)); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.description(), c.description);
    EXPECT_FALSE(fs::exists(destination)) << c.description;
  }
}

}  // namespace
