// The init image archive the build writes into the platform install: the
// same files give the same bytes (so the same digest), a changed file gives
// another image, the layer holds only what it was given with fixed headers,
// and the install's image holds the agent, runc and what they load.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ContainerPersistence/ContainerSystemConfig.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOCI/SHA256.h"

namespace fs = std::filesystem;

namespace {

// What a test compares of one archive member. Everything is a plain value, so a whole layer can be
// compared as a map.
struct LayerMember {
  std::string type;  // "dir" or "file"
  std::uint16_t permissions = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // True only for a time other than zero; a member without a date and one dated at the epoch count
  // the same.
  bool dated = false;
  // Digest of the content, empty for a directory.
  std::string sha256;

  friend bool operator==(const LayerMember&, const LayerMember&) = default;
};

// GoogleTest prints members through this when a comparison fails. The content digest is left out,
// so two members that differ only in content print alike.
std::ostream& operator<<(std::ostream& out, const LayerMember& member) {
  // Permissions print in octal. The switch back to decimal is needed because the stream keeps its
  // base, and the owner and group follow.
  return out << member.type << " " << std::oct << member.permissions << std::dec << " " << member.owner << ":"
             << member.group << (member.dated ? " dated" : "");
}

std::string sha256Of(const std::string& bytes) {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(bytes)).description();
}

// An archive the tool wrote, opened up.
class InitImageArchive {
 public:
  // Unpacks the archive into a folder of its own and reads index.json from there. The other
  // methods read from that folder, so they work only while this object lives.
  explicit InitImageArchive(const fs::path& archive) {
    VantrelArchive::ArchiveReader reader(archive);
    EXPECT_TRUE(reader.extractContents(layout_.path()).empty());
    index = JSONCoding::decode<VantrelOCI::Index>(testsupport::readFile(layout_ / "index.json"));
  }

  // Blobs lie under the bare hex part of their digest, so the algorithm prefix has to come off
  // before the path is built.
  std::string blob(const std::string& digest) const {
    return testsupport::readFile(layout_ / "blobs" / "sha256" / VantrelOCI::validatedDigestEncoding(digest));
  }
  VantrelOCI::Manifest manifest() const {
    // at() throws if the index lists no manifest, so a broken archive fails the test instead of
    // reading past the end.
    return JSONCoding::decode<VantrelOCI::Manifest>(blob(index.manifests.at(0).digest));
  }
  std::string layerBytes() const { return blob(manifest().layers.at(0).digest); }

  // Every member of the one layer, by path without a trailing "/".
  std::map<std::string, LayerMember> layer() const {
    // The archive reader wants a file, so the layer is written beside the unpacked layout. Each
    // call writes it again with the same bytes.
    const auto file = layout_ / "layer.tar.gz";
    testsupport::writeFile(file, layerBytes());
    std::map<std::string, LayerMember> members;
    VantrelArchive::ArchiveReader reader(file);
    auto iterator = reader.makeIterator();
    while (auto member = iterator.next()) {
      // Directory names may end in "/" in a tar; without the trimming below, "sbin/" and "sbin"
      // would be different keys.
      std::string path = member->entry.path().value_or("");
      while (path.ends_with("/")) path.pop_back();
      const bool directory = member->entry.fileType() == VantrelArchive::FileResourceType::directory;
      // A path that occurs twice keeps its last member. A missing owner or group becomes 99, which
      // cannot be mistaken for the 0 the tests expect.
      members[path] =
          LayerMember{directory ? "dir" : "file",
                      member->entry.permissions(),
                      member->entry.owner().value_or(99),
                      member->entry.group().value_or(99),
                      member->entry.modificationDate().has_value() &&
                          member->entry.modificationDate()->unixSeconds() != 0,
                      directory ? "" : sha256Of(std::string(member->data.begin(), member->data.end()))};
    }
    return members;
  }

  VantrelOCI::Index index;

 private:
  testsupport::TemporaryDirectory layout_;
};

class InitImageTool : public ::testing::Test {
 protected:
  // The agent gets mode 0744 on purpose: the layer test expects 0755 for it, so the tool must set
  // fixed modes instead of copying those of the host.
  void SetUp() override {
    testsupport::writeFile(in_ / "agent", "#!/bin/sh\necho agent\n");
    fs::permissions(in_ / "agent", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    testsupport::writeFile(in_ / "data" / "a.txt", "a");
    testsupport::writeFile(in_ / "data" / "sub" / "b", "b");
  }

  // Runs the tool with the same arguments apart from the output name. Each tree option reads "path
  // in the image=path on the host", while the directory option names a folder that has no source.
  fs::path make(const std::string& name) {
    const auto out = out_ / name;
    const auto result =
        testsupport::runCommand({INIT_IMAGE_TOOL, "--output", out.string(), "--reference",
                                 "narvo.test/init:1", "--tree", "/sbin/agent=" + (in_ / "agent").string(),
                                 "--tree", "/share/data=" + (in_ / "data").string(), "--directory", "/proc"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return out;
  }

  testsupport::TemporaryDirectory in_;
  testsupport::TemporaryDirectory out_;
};

TEST_F(InitImageTool, TheSameFilesGiveTheSameImageAndAChangedFileAnother) {
  const auto first = make("first.tar");
  // Dates are no part of the image.
  fs::last_write_time(in_ / "agent", fs::last_write_time(in_ / "agent") - std::chrono::hours(5));
  const auto second = make("second.tar");
  // Compares the whole archives, so a date or a random name anywhere in them would show, not just
  // one in the layer.
  EXPECT_EQ(sha256Of(testsupport::readFile(first)), sha256Of(testsupport::readFile(second)));

  // "c" replaces "b" at the same length, so the difference has to come from the content and not
  // from a size.
  testsupport::writeFile(in_ / "data" / "sub" / "b", "c");
  const auto changed = make("changed.tar");
  // The digest is copied into a string because the archive object, a temporary, is gone at the end
  // of this statement.
  const std::string firstDigest = InitImageArchive(first).index.manifests.at(0).digest;
  EXPECT_NE(InitImageArchive(changed).index.manifests.at(0).digest, firstDigest);
  // Nothing of the tool's work is left beside its output.
  EXPECT_EQ(testsupport::namesIn(out_.path()),
            (std::vector<std::string>{"changed.tar", "first.tar", "second.tar"}));
}

TEST_F(InitImageTool, TheLayerHoldsWhatItWasGivenWithFixedHeaders) {
  const InitImageArchive archive(make("image.tar"));
  ASSERT_EQ(archive.index.manifests.size(), 1u);
  const auto& entry = archive.index.manifests[0];
  EXPECT_EQ(VantrelOCI::LocalOCILayoutClient::getImageReferencefromDescriptor(entry), "narvo.test/init:1");
  ASSERT_TRUE(entry.platform);
  EXPECT_EQ(entry.platform->description(), VantrelOCI::Platform::current().description());

  const std::string layer = archive.layerBytes();
  // gzip with no date and no name: magic, deflate, no flags, zero time.
  ASSERT_GE(layer.size(), 10u);
  // The length 8 is needed: without it the string would end at the first zero byte, after three
  // characters.
  EXPECT_EQ(layer.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));

  // Owner and group 0 and no date are the fixed headers; mode and content are what differ between
  // files.
  const auto file = [](std::uint16_t permissions, const std::string& content) {
    return LayerMember{"file", permissions, 0, 0, false, sha256Of(content)};
  };
  const LayerMember directory{"dir", 0755, 0, 0, false, ""};
  // "sbin" and "share" were not asked for by name, so the tool must add parent directories itself.
  // Comparing whole maps also fails on any extra member.
  const std::map<std::string, LayerMember> expected{
      {"proc", directory},
      {"sbin", directory},
      {"sbin/agent", file(0755, "#!/bin/sh\necho agent\n")},
      {"share", directory},
      {"share/data", directory},
      {"share/data/a.txt", file(0644, "a")},
      {"share/data/sub", directory},
      {"share/data/sub/b", file(0644, "b")},
  };
  EXPECT_EQ(archive.layer(), expected);
}

TEST_F(InitImageTool, AProgramComesWithTheFilesItLoadsAndBadArgumentsAreRefused) {
  NARVO_REQUIRE_PROGRAM("ldd");
  const auto out = out_ / "program.tar";
  // Takes a program of the host and no reference, so the tool has to manage without one.
  const auto made =
      testsupport::runCommand({INIT_IMAGE_TOOL, "--output", out.string(), "--program", "/bin/t=/bin/true"});
  ASSERT_EQ(made.exitStatus, 0) << made.standardError;
  const auto members = InitImageArchive(out).layer();
  EXPECT_TRUE(members.contains("bin/t"));
  // Searches by ending because the library folder differs between systems. The slash in
  // "/libc.so.6" makes the whole file name match.
  const auto anyEnding = [&](const std::string& suffix) {
    for (const auto& [path, member] : members)
      if (path.ends_with(suffix) && member.type == "file") return true;
    return false;
  };
  EXPECT_TRUE(anyEnding("/libc.so.6"));
  // The loader's name depends on the processor, such as ld-linux-x86-64.so.2 or
  // ld-linux-aarch64.so.1.
  EXPECT_TRUE(anyEnding(".so.2") || anyEnding(".so.1"));  // the loader

  // Each line has one thing wrong: no output, a relative image path, a parent step, no equals
  // sign, a source that does not exist, and an unknown option.
  const std::vector<std::vector<std::string>> refused{
      {"--program", "/bin/t=/bin/true"},
      {"--output", (out_ / "x.tar").string(), "--tree", "relative=/bin/true"},
      {"--output", (out_ / "x.tar").string(), "--tree", "/a/../b=/bin/true"},
      {"--output", (out_ / "x.tar").string(), "--tree", "/missing-equals"},
      {"--output", (out_ / "x.tar").string(), "--tree", "/x=/nonexistent/file"},
      {"--output", (out_ / "x.tar").string(), "--unknown", "1"},
  };
  for (const auto& arguments : refused) {
    std::vector<std::string> command{INIT_IMAGE_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = testsupport::runCommand(command);
    EXPECT_NE(result.exitStatus, 0) << arguments.back();
    EXPECT_FALSE(result.standardError.empty());
  }
  // Checked after all the refusals, so none of them may leave a partial archive at the output
  // path.
  EXPECT_FALSE(fs::exists(out_ / "x.tar"));
}

#ifdef INSTALLED_INIT_IMAGE
// Built only when INSTALLED_INIT_IMAGE names an archive, and it looks at that real image instead
// of one made from small sample files.
TEST(InstalledInitImage, HoldsTheAgentAndRuncWithWhatTheyLoadAndNothingElse) {
  const InitImageArchive archive(INSTALLED_INIT_IMAGE);
  ASSERT_EQ(archive.index.manifests.size(), 1u);
  // The platform looks its init image up by this default name, so the archive has to carry the
  // same one.
  EXPECT_EQ(VantrelOCI::LocalOCILayoutClient::getImageReferencefromDescriptor(archive.index.manifests[0]),
            ContainerPersistence::VminitConfig::defaultImage());
  const auto members = archive.layer();
  ASSERT_TRUE(members.contains("sbin/revovid"));
  // The agent in the image must be byte for byte the one at NARVO_AGENT, so an image made from an
  // older agent fails here.
  EXPECT_EQ(members.at("sbin/revovid").sha256, sha256Of(testsupport::readFile(NARVO_AGENT)));
  EXPECT_EQ(members.at("sbin/revovid").permissions, 0755);
  ASSERT_TRUE(members.contains("usr/sbin/runc"));
  for (const char* mountPoint : {"dev", "proc", "sys", "run", "tmp", "etc", "mnt"})
    EXPECT_EQ(members.count(mountPoint), 1u) << mountPoint;
  // Besides those: shared objects, the C.UTF-8 locale, and their directories.
  for (const auto& [path, member] : members) {
    // Directories may have any name here; the two programs were already checked above.
    if (member.type == "dir" || path == "sbin/revovid" || path == "usr/sbin/runc") continue;
    // Searched anywhere in the path, because versioned names such as libc.so.6 do not end in
    // ".so".
    const bool library = path.find(".so") != std::string::npos;
    const bool locale = path.starts_with("usr/lib/locale/C.utf8/");
    EXPECT_TRUE(library || locale) << path;
  }
}
#endif

}  // namespace
