/*
 * Exercises the agent's file calls on a container root in a booted guest and checks each result
 * from the host, through the agent again, or from a process in the container. A copy uses two
 * channels: the call itself, made on a second thread, and a connection from the guest over which
 * the bytes flow. The copying tests therefore keep one order: listen on a fresh port, start the
 * call, accept, move the bytes, join the call, finish the listener.
 */
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using agenttests::accept;
using agenttests::AgentGuest;
using agenttests::readAll;
using agenttests::writeAll;
using Vantrel::Revovid;

using AgentFilesystem = AgentGuest;

// Every entry below a directory: its type, permission bits and content (or
// link target), by relative path.
std::map<std::string, std::string> describeTree(const fs::path& root) {
  // A sorted map makes two trees comparable whatever order their directories are read in. The
  // iterator starts below the root, so the root's own mode is not part of the result.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative would follow a link and name it after its target.
    const auto relative = entry.path().lexically_relative(root).string();
    // lstat describes a link itself; stat would give a/link the mode of deep.txt.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // The mask drops the file type and keeps the permission, set-id and sticky bits. They are
    // printed in decimal, so 0755 reads as 493.
    std::string description = std::to_string(status.st_mode & 07777) + " ";
    // The link check has to come first: is_directory follows links, so a link to a directory would
    // otherwise be described as the directory.
    if (entry.is_symlink())
      description += "link " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      description += "directory";
    else
      description += "file " + testsupport::readFile(entry.path());
    entries[relative] = description;
  }
  return entries;
}

// A tree with the cases a copy can get wrong: nesting, a file of 100000 bytes, an executable, a
// private directory and a link. Its file sizes add up to the total that the round trip below
// expects, so the two change together.
void makeTree(const fs::path& root) {
  fs::create_directories(root / "a" / "b");
  testsupport::writeFile(root / "top.txt", "top\n");
  testsupport::writeFile(root / "a" / "b" / "deep.txt", std::string(100000, 'x'));
  testsupport::writeFile(root / "a" / "run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(root / "a" / "run.sh", fs::perms(0755));
  fs::permissions(root / "a" / "b", fs::perms(0700));
  // The target is relative to the link's own directory, so it resolves wherever the tree is put.
  fs::create_symlink("b/deep.txt", root / "a" / "link");
}

TEST_F(AgentFilesystem, TreeCopiedInAndOutComesBackTheSame) {
  mountContainerRoot("c1");
  testsupport::TemporaryDirectory host;
  makeTree(host / "tree");

  // The copy call is given only a port number, so the listener has to stand before the call starts
  // and the guest connects.
  const auto inPort = nextPort();
  auto inListener = vm->listen(inPort);
  // The call needs its own thread, since this one has to serve the connection. The lambda holds
  // references to locals, which stay alive until the future is joined.
  auto copyIn = std::async(std::launch::async, [&] {
    agent->copy(Revovid::CopyDirection::copyIn, rootfsPath("c1") + "/data/tree", inPort, 0755, true, true);
  });
  {
    auto connection = accept(*inListener);
    VantrelArchive::ArchiveWriter writer(VantrelArchive::ArchiveWriterConfiguration{
        VantrelArchive::Format::pax,
        VantrelArchive::Filter::gzip,
        {},
        VantrelArchive::ArchiveWriterConfiguration::defaultLocales});
    writer.open(connection.fileDescriptor());
    writer.archiveDirectory(host / "tree");
    // The writer was given the bare descriptor, so the archive is finished while the connection is
    // still open.
    writer.finishEncoding();
    connection.close();
  }
  // get() rethrows what the copy threw on its thread, so a failure in the guest fails the test
  // here.
  copyIn.get();
  inListener->finish();

  // Inside the container the files are where they were put.
  const auto listing =
      run("c1", "c1", containerSpec("c1", {"/bin/sh", "-c", "cat /data/tree/top.txt; /data/tree/a/run.sh"}));
  EXPECT_EQ(listing.standardOutput, "top\nhi\n");

  const auto outPort = nextPort();
  auto outListener = vm->listen(outPort);
  std::optional<Revovid::CopyMetadata> metadata;
  auto copyOut = std::async(std::launch::async, [&] {
    agent->copy(Revovid::CopyDirection::copyOut, rootfsPath("c1") + "/data/tree", outPort, 0, false, false,
                [&](const Revovid::CopyMetadata& m) {
                  // Only the first report is kept. It is read after copyOut.get() has returned, so
                  // the two threads never use it at once.
                  if (!metadata) metadata = m;
                });
  });
  {
    auto connection = accept(*outListener);
    VantrelArchive::ArchiveReader reader(VantrelArchive::Format::pax, VantrelArchive::Filter::gzip,
                                         connection);
    EXPECT_EQ(reader.extractContents(host / "back"), std::vector<std::string>{});
  }
  copyOut.get();
  outListener->finish();
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->isArchive());
  // 4 bytes of top.txt, 100000 of deep.txt and 18 of run.sh; directories and the link add nothing.
  EXPECT_EQ(metadata->totalSize(), 4u + 100000u + 18u);
  EXPECT_EQ(describeTree(host / "back"), describeTree(host / "tree"));
  // The top of the tree too: the archive describes the directory, not the way the agent reached it.
  struct stat sent {};
  struct stat received {};
  ASSERT_EQ(::stat((host / "tree").c_str(), &sent), 0);
  ASSERT_EQ(::stat((host / "back").c_str(), &received), 0);
  EXPECT_EQ(received.st_mode & 07777, sent.st_mode & 07777);
}

TEST_F(AgentFilesystem, SingleFileCopiedInAndOut) {
  mountContainerRoot("c1");
  const std::string content = "line one\nline two\n";
  const auto inPort = nextPort();
  auto inListener = vm->listen(inPort);
  auto copyIn = std::async(std::launch::async, [&] {
    // Here the last argument is false and the raw bytes are sent; the tree copy passes true and
    // sends an archive. No other step of this test makes the directory new, and the stat below has
    // to show the mode 0640.
    agent->copy(Revovid::CopyDirection::copyIn, rootfsPath("c1") + "/data/new/file.txt", inPort, 0640, true,
                false);
  });
  {
    auto connection = accept(*inListener);
    writeAll(connection, content);
    connection.close();
  }
  copyIn.get();
  inListener->finish();
  const auto status = agent->stat(rootfsPath("c1") + "/data/new/file.txt");
  EXPECT_TRUE(S_ISREG(status.mode));
  EXPECT_EQ(status.mode & 07777, 0640u);
  EXPECT_EQ(status.size, static_cast<std::int64_t>(content.size()));

  const auto outPort = nextPort();
  auto outListener = vm->listen(outPort);
  std::optional<Revovid::CopyMetadata> metadata;
  auto copyOut = std::async(std::launch::async, [&] {
    agent->copy(Revovid::CopyDirection::copyOut, rootfsPath("c1") + "/data/new/file.txt", outPort, 0, false,
                false, [&](const Revovid::CopyMetadata& m) { metadata = m; });
  });
  auto connection = accept(*outListener);
  EXPECT_EQ(readAll(connection), content);
  connection.close();
  copyOut.get();
  outListener->finish();
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->isArchive());
  // Two lines of 9 bytes each, so 18.
  EXPECT_EQ(metadata->totalSize(), content.size());
}

TEST_F(AgentFilesystem, StatOfAMissingPathIsNotFound) {
  mountContainerRoot("c1");
  try {
    agent->stat(rootfsPath("c1") + "/no/such/file");
    // Reached only if stat returned; FAIL then leaves the test, and the checks of the root are not
    // run.
    FAIL() << "stat found a missing path";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::notFound);
    EXPECT_EQ(error.message, "stat: path not found '" + rootfsPath("c1") + "/no/such/file'");
  }
  const auto root = agent->stat(rootfsPath("c1"));
  EXPECT_TRUE(S_ISDIR(root.mode));
  EXPECT_GT(root.mtime.seconds, 0);
}

TEST_F(AgentFilesystem, CopyOutOfAMissingPathFailsWithItsReason) {
  mountContainerRoot("c1");
  try {
    // No listener is needed and the call can stay on this thread, because no bytes are to flow.
    // Unlike stat, copy reports a missing path as an internal error, with its reason in the
    // message.
    agent->copy(Revovid::CopyDirection::copyOut, rootfsPath("c1") + "/missing", nextPort(), 0, false, false);
    FAIL() << "copied a missing path";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    EXPECT_THAT(error.message, testing::StartsWith("copy: "));
  }
}

TEST_F(AgentFilesystem, ContainerLinksResolveInsideTheContainer) {
  mountContainerRoot("c1");
  // A link that would lead to the guest's own /run, were it followed from the guest's root.
  agent->writeFile(rootfsPath("c1") + "/data/secret", {'c'}, {true, false, true}, 0600);
  const auto made =
      run("c1", "c1", containerSpec("c1", {"/bin/sh", "-c", "ln -s /run /data/escape && echo made"}));
  // Without the link the checks below would prove nothing, so the test stops here.
  ASSERT_EQ(made.standardOutput, "made\n");
  agent->writeFile(rootfsPath("c1") + "/data/escape/inside", {'x'}, {true, false, true}, 0644);
  // The file landed in the container's /run, not the guest's.
  EXPECT_NO_THROW(agent->stat(rootfsPath("c1") + "/run/inside"));
  EXPECT_THROW(agent->stat("/run/inside"), VantrelError);
}

TEST_F(AgentFilesystem, DirectoriesFilesAndAnOverlayRoot) {
  // The root as a writable layer over the read-only image, as containers with one mount it.
  const auto attached = vm->mounts().at("test").at(0);
  // Lower layer, upper layer and merged root are siblings below this directory.
  const std::string base = "/run/container/c1";
  agent->mount({attached.type, attached.source, base + "/lower", {"ro"}, std::nullopt, std::nullopt});
  agent->mount({"tmpfs", "tmpfs", base + "/upper", {}, std::nullopt, std::nullopt});
  // Overlayfs needs its upper and work directories on one filesystem, and both have to exist
  // before the mount; hence two directories in the same tmpfs.
  agent->mkdir(base + "/upper/diff", true, 0755);
  agent->mkdir(base + "/upper/work", true, 0755);
  agent->mount(
      {"overlay",
       "overlay",
       rootfsPath("c1"),
       {"lowerdir=" + base + "/lower", "upperdir=" + base + "/upper/diff", "workdir=" + base + "/upper/work"},
       std::nullopt,
       std::nullopt});
  agent->writeFile(rootfsPath("c1") + "/etc/motd", {'h', 'i', '\n'}, {false, false, true}, 0644);
  // The second flag makes this write append, which is why the container reads both lines.
  agent->writeFile(rootfsPath("c1") + "/etc/motd", {'t', 'w', 'o', '\n'}, {false, true, false}, 0644);
  const auto result = run("c1", "c1", containerSpec("c1", {"/bin/cat", "/etc/motd"}));
  EXPECT_EQ(result.standardOutput, "hi\ntwo\n");
  // The change lives in the upper layer only.
  EXPECT_NO_THROW(agent->stat(base + "/upper/diff/etc/motd"));
  EXPECT_THROW(agent->stat(base + "/lower/etc/motd"), VantrelError);
  // The overlay goes first, then the layers it was built from.
  agent->umount(rootfsPath("c1"), 0);
  agent->umount(base + "/upper", 0);
  agent->umount(base + "/lower", 0);
  EXPECT_THROW(agent->stat(rootfsPath("c1") + "/etc/passwd"), VantrelError);
}

}  // namespace
