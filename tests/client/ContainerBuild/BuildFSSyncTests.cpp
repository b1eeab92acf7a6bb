// The context synchroniser on a small tree: what it accepts, what it serves
// and what it refuses (anything that resolves outside the context).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ContainerBuild/BuildFSSync.h"
#include "ContextTree.h"
#include "PacketCollector.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace ContainerBuild;
using buildtest::transferPacket;
namespace fs = std::filesystem;

// Gives each test a fresh context tree and a synchroniser on it. Requests go through ask(), which
// returns every reply; only() narrows that to one, and failure() turns an exception into its text
// so that messages can be compared in a table.
class ContextSync : public testing::Test {
 protected:
  // The replies to one request.
  std::vector<proto::ClientStream> ask(const proto::ServerStream& packet) {
    // The replies are read as soon as handle() returns, so they must have been sent by then.
    buildtest::PacketCollector collector;
    sync_.handle(collector.sender(), packet);
    return collector.packets();
  }
  proto::BuildTransfer only(const proto::ServerStream& packet) {
    const auto replies = ask(packet);
    // A reply has to carry the build and transfer IDs of its request. at() throws on an empty
    // list, which ends the test there instead of reading past the end.
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.at(0).build_id(), packet.build_id());
    EXPECT_EQ(replies.at(0).build_transfer().id(), packet.build_transfer().id());
    return replies.at(0).build_transfer();
  }
  std::string failure(const proto::ServerStream& packet) {
    try {
      ask(packet);
    } catch (const std::exception& error) {
      return error.what();
    }
    // Stands for a request that succeeded, so a row expecting an error fails with a readable
    // difference.
    return "no failure";
  }
  std::string context() const { return fs::canonical(tree_.context()).string(); }

  // Must be declared before sync_: members are initialised in order, and the synchroniser needs
  // the directory to exist.
  buildtest::ContextTree tree_;
  BuildFSSync sync_{tree_.context()};
};

TEST_F(ContextSync, Construction) {
  EXPECT_EQ(sync_.contextDir(), fs::canonical(tree_.context()));
  // A link to a directory is a valid context and is replaced by its target. The two failures below
  // quote the path as it was passed in.
  fs::create_symlink(tree_.context(), tree_.root() / "via-link");
  EXPECT_EQ(BuildFSSync(tree_.root() / "via-link").contextDir(), fs::canonical(tree_.context()));
  const std::string file = (tree_.context() / "file.txt").string();
  const std::string missing = (tree_.root() / "missing").string();
  try {
    BuildFSSync{file};
    ADD_FAILURE();
  } catch (const BuildFSSyncError& error) {
    EXPECT_EQ(error.description(), "context " + file + " not a directory");
  }
  try {
    BuildFSSync{missing};
    ADD_FAILURE();
  } catch (const BuildFSSyncError& error) {
    EXPECT_EQ(error.description(), "context dir " + missing + " not found");
  }
}

TEST_F(ContextSync, AcceptsOnlyContextTransfers) {
  // Carries the right stage on the wrong kind of packet, to show that the stage alone is not
  // enough.
  proto::ServerStream imageTransfer;
  (*imageTransfer.mutable_image_transfer()->mutable_metadata())["stage"] = "fssync";
  const std::pair<proto::ServerStream, bool> cases[] = {
      {transferPacket({{"stage", "fssync"}}), true},
      {transferPacket({{"stage", "content-store"}}), false},
      {transferPacket({}), false},
      {transferPacket({{"stage", ""}}), false},
      {imageTransfer, false},
      {proto::ServerStream(), false},
  };
  for (const auto& [packet, accepted] : cases)
    EXPECT_EQ(sync_.accept(packet), accepted) << packet.DebugString();
}

TEST_F(ContextSync, RequestsThatFail) {
  const std::string outside = fs::canonical(tree_.root() / "outside").string();
  // Method names are case-sensitive, so read is unknown. The paths in the last three messages are
  // the resolved ones: ../x becomes x beside the context, and linkout is replaced by the directory
  // it points to. This shows that the check is made after links are followed.
  const std::pair<proto::ServerStream, std::string> cases[] = {
      {transferPacket({{"stage", "fssync"}}), "method is missing in request"},
      {transferPacket({{"stage", "fssync"}, {"method", "read"}}), "unknown content-store method read"},
      {transferPacket({{"stage", "fssync"}, {"method", "Info"}}, "../x"),
       fs::canonical(tree_.root()).string() + "/x is not a child of " + context()},
      {transferPacket({{"stage", "fssync"}, {"method", "Read"}}, "linkout/secret.txt"),
       outside + "/secret.txt is not a child of " + context()},
      {transferPacket({{"stage", "fssync"}, {"method", "Info"}}, "linkout"),
       outside + " is not a child of " + context()},
  };
  for (const auto& [packet, message] : cases) EXPECT_EQ(failure(packet), message) << packet.DebugString();
  // A link is read as itself, never followed, even inside the context.
  EXPECT_NE(failure(transferPacket({{"stage", "fssync"}, {"method", "Read"}}, "linkin")), "no failure");
  // No transfer is set, so handle() fails before it can look for a method.
  proto::ServerStream notATransfer;
  EXPECT_EQ(failure(notATransfer), "buildTransfer field missing in packet");
}

TEST_F(ContextSync, InfoDescribesTheItemItself) {
  // With no source given, the context directory itself is described, and its source is the empty
  // relative path.
  const auto root = only(transferPacket({{"stage", "fssync"}, {"method", "Info"}}));
  EXPECT_EQ(root.source(), "");
  EXPECT_TRUE(root.is_directory());
  EXPECT_TRUE(root.complete());
  EXPECT_EQ(root.direction(), proto::OUTOF);
  EXPECT_FALSE(root.has_destination());

  const auto file = only(transferPacket({{"stage", "fssync"}, {"method", "Info"}}, "file.txt"));
  EXPECT_EQ(file.source(), "file.txt");
  EXPECT_FALSE(file.is_directory());
  const auto& metadata = file.metadata();
  EXPECT_EQ(metadata.at("os"), "linux");
  EXPECT_EQ(metadata.at("stage"), "fssync");
  // The mode is written in decimal: permissions 0644 are 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(metadata.at("mode"), "420");
  EXPECT_EQ(metadata.at("size"), "10");
  EXPECT_EQ(metadata.at("uid"), std::to_string(::getuid()));
  EXPECT_EQ(metadata.at("gid"), std::to_string(::getgid()));
  // Checks the form alone, UTC in whole seconds, because the time differs from run to run.
  EXPECT_TRUE(re2::RE2::FullMatch(metadata.at("modified_at"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));

  const auto link = only(transferPacket({{"stage", "fssync"}, {"method", "Info"}}, "linkin"));
  EXPECT_FALSE(link.is_directory());
  // The size is that of the link, the three characters of its target src, not that of the
  // directory behind it.
  EXPECT_EQ(link.metadata().at("size"), "3");
}

TEST_F(ContextSync, ReadServesRanges) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> metadata;
    const char* source;
    std::string data;
  };
  // Offset 3 with length 4 gives bytes 3 to 6. Without a length the read goes on to the end, an
  // offset past the end gives no data, and one that is not a number counts as 0. The encoded slash
  // in src%2Fmain.go is decoded before the lookup.
  const Case cases[] = {
      {{{"stage", "fssync"}, {"method", "Read"}}, "file.txt", "0123456789"},
      {{{"stage", "fssync"}, {"method", "Read"}, {"offset", "3"}, {"length", "4"}}, "file.txt", "3456"},
      {{{"stage", "fssync"}, {"method", "Read"}, {"offset", "7"}}, "file.txt", "789"},
      {{{"stage", "fssync"}, {"method", "Read"}, {"offset", "100"}}, "file.txt", ""},
      {{{"stage", "fssync"}, {"method", "Read"}, {"offset", "x"}}, "file.txt", "0123456789"},
      // Looked up again below the context when absent as an absolute path.
      {{{"stage", "fssync"}, {"method", "Read"}}, "/src/main.go", "content of ctx/src/main.go"},
      {{{"stage", "fssync"}, {"method", "Read"}}, "src%2Fmain.go", "content of ctx/src/main.go"},
  };
  for (const auto& c : cases) {
    const auto reply = only(transferPacket(c.metadata, c.source));
    EXPECT_EQ(reply.data(), c.data) << c.source;
    EXPECT_TRUE(reply.complete());
  }
  // Reading a directory is no error: the reply has no data and is marked as a directory.
  const auto directory = only(transferPacket({{"stage", "fssync"}, {"method", "Read"}}, "src"));
  EXPECT_EQ(directory.data(), "");
  EXPECT_TRUE(directory.is_directory());
  EXPECT_EQ(directory.source(), "src");
  // Unlike an unreadable offset, a negative length is refused.
  EXPECT_THROW(ask(transferPacket({{"stage", "fssync"}, {"method", "Read"}, {"length", "-1"}}, "file.txt")),
               VantrelError);
}

TEST_F(ContextSync, WalkListsCollectedEntriesDepthFirst) {
  // Sends a Walk in JSON form and renders each entry as its name, with a slash after directories
  // and an arrow before a link's target.
  const auto names = [&](const char* followPaths) {
    std::vector<std::string> listed;
    std::initializer_list<std::pair<const char*, const char*>> metadata = {
        {"stage", "fssync"}, {"method", "Walk"}, {"followpaths", followPaths}};
    const auto reply = only(transferPacket(metadata, ""));
    EXPECT_EQ(reply.metadata().at("mode"), "json");
    EXPECT_TRUE(reply.has_source());
    for (const auto& entry : nlohmann::json::parse(reply.data())) {
      // Owners are reported as 0 here, whoever owns the files; the tar form below keeps the real
      // ones.
      EXPECT_EQ(entry.at("uid"), 0);
      EXPECT_EQ(entry.at("gid"), 0);
      // Pins the number of keys, so a field added to the entries or dropped from them is noticed.
      EXPECT_EQ(entry.size(), 8u);
      listed.push_back(entry.at("name").get<std::string>() + (entry.at("isDir").get<bool>() ? "/" : "") +
                       (entry.at("target") == "" ? "" : " -> " + entry.at("target").get<std::string>()));
    }
    return listed;
  };
  EXPECT_EQ(names(""), std::vector<std::string>{});
  // Naming a directory brings in everything below it. The result is ordered by path, not by the
  // order of the request.
  EXPECT_EQ(names("top.go,a,file.txt"), (std::vector<std::string>{"a/", "a/b", "a/x/", "a/x/b", "a/x/y/",
                                                                  "a/x/y/b", "file.txt", "top.go"}));
  // A link inside the context brings its target's tree along. The one leading outside is listed by
  // itself, and nothing behind it is collected.
  EXPECT_EQ(names("linkin"), (std::vector<std::string>{"linkin -> src", "src/", "src/lib/", "src/lib/util.go",
                                                       "src/main.go"}));
  EXPECT_EQ(names("linkout"), (std::vector<std::string>{"linkout -> ../outside"}));
}

class TarWalk : public ContextSync {
 protected:
  // Gives the archives a directory of their own, so walk() can check that nothing remains in it.
  TarWalk() { sync_.setTemporaryDirectory(archives_.path()); }

  // The archive sent in pieces, checked piece by piece.
  std::string walk(const char* followPaths) {
    std::initializer_list<std::pair<const char*, const char*>> metadata = {
        {"stage", "fssync"}, {"method", "Walk"}, {"mode", "tar"}, {"followpaths", followPaths}};
    const auto replies = ask(transferPacket(metadata));
    // An archive arrives as a header with its hash, then the data pieces, then an empty reply
    // marked complete. Even an archive without members needs the first and the last.
    EXPECT_GE(replies.size(), 2u);
    const auto& header = replies.front().build_transfer();
    EXPECT_TRUE(re2::RE2::FullMatch(header.metadata().at("hash"), "[0-9a-f]{64}"));
    EXPECT_EQ(header.data(), "");
    EXPECT_FALSE(header.complete());
    std::string archive;
    // Skips the header at 0 and the closing reply. Writing i + 1 < size() avoids subtracting from
    // an unsigned size.
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
      const auto& piece = replies[i].build_transfer();
      EXPECT_FALSE(piece.data().empty());
      EXPECT_LE(piece.data().size(), BuildFSSync::tarChunkSize);
      EXPECT_FALSE(piece.complete());
      EXPECT_EQ(piece.source(), header.source());
      archive += piece.data();
    }
    EXPECT_TRUE(replies.back().build_transfer().complete());
    EXPECT_EQ(replies.back().build_transfer().data(), "");
    // The header and the closing reply are not pieces: four replies mean two pieces.
    pieces_ = replies.size() - 2;
    EXPECT_TRUE(fs::is_empty(archives_.path())) << "the temporary archive is left behind";
    return archive;
  }

  // "owner/group name" per member, from tar's own listing.
  std::vector<std::string> members(const std::string& archive) {
    const auto path = tree_.root() / "got.tar";
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before tar opens it.
    std::ofstream(path, std::ios::binary) << archive;
    std::vector<std::string> listed;
    // Numeric owners keep the listing independent of the user and group names known to the
    // machine.
    FILE* listing = ::popen(("tar --numeric-owner -tvf " + path.string()).c_str(), "r");
    // Captures the owner pair and the last word of the line. The greedy middle part swallows size
    // and date, so names must not contain spaces, and for a symbolic link the last word would be
    // its target.
    const re2::RE2 entry(R"(\S+ (\d+/\d+) .* (\S+)\n?)");
    char line[512];
    while (listing && std::fgets(line, sizeof(line), listing)) {
      std::string owner, name;
      if (re2::RE2::FullMatch(line, entry, &owner, &name)) listed.push_back(owner + " " + name);
    }
    if (listing) ::pclose(listing);
    return listed;
  }

  testsupport::TemporaryDirectory archives_;
  std::size_t pieces_ = 0;
};

// Giving a file to another user normally takes root rights, and the expected 1234/4321 depends on
// that change succeeding.
TEST_F(TarWalk, ArchiveHoldsTheCollectedEntriesWithTheirOwners) {
  ::chown((tree_.context() / "top.go").c_str(), 1234, 4321);
  const std::string owner = std::to_string(::getuid()) + "/" + std::to_string(::getgid());
  // file.txt comes first although top.go was requested first, as members follow path order.
  EXPECT_EQ(members(walk("top.go,file.txt")),
            (std::vector<std::string>{owner + " file.txt", "1234/4321 top.go"}));
  EXPECT_EQ(members(walk("")), std::vector<std::string>{});
}

TEST_F(TarWalk, LargeArchivesGoInFourMebibytePieces) {
  tree_.write("ctx/big", std::string(5 * 1024 * 1024, 'x'));
  const std::string archive = walk("big");
  // Rounds the division up, so a partly filled last piece counts. The 5 MiB file plus the
  // archive's own headers and padding is more than one 4 MiB piece and less than two, which gives
  // 2.
  EXPECT_EQ(pieces_, (archive.size() + BuildFSSync::tarChunkSize - 1) / BuildFSSync::tarChunkSize);
  EXPECT_EQ(pieces_, 2u);
}

}  // namespace
