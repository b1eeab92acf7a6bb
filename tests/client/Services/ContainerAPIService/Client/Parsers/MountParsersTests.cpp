/*
 * Checks how Parser reads tmpfs, volume and mount options and validates the result. Parsed mounts
 * pass through printed(), which gives a volume or a filesystem one text form, and outcome() joins
 * these texts or returns the error from failure(). The fixture builds a small host tree, so that
 * relative, rebased and missing sources can be tested against real paths. Validation is also
 * tested directly, with mounts built by hand that skip the parsing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "TestSupport.h"

namespace {

using ContainerAPIClient::ParsedVolume;
using ContainerAPIClient::Parser;
using ContainerAPIClient::VolumeOrFilesystem;
using ContainerResource::Filesystem;
using parsertests::failure;

// "virtiofs <source> -> <destination> [options]", "tmpfs ...", "volume <name> -> ...", or
// "anonymous -> ..." for a volume with a fresh 36-character lower-case name.
std::string printed(const VolumeOrFilesystem& mount) {
  std::string text;
  std::vector<std::string> options;
  if (const auto* volume = std::get_if<ParsedVolume>(&mount)) {
    // A fresh name is recognised by its shape, since its value differs on each run: 36 characters,
    // no upper-case A to F, and dashes at positions 8 and 13. A name that fails this is printed in
    // full, which makes the comparison fail with the name in view.
    const bool freshName = volume->name.size() == 36 &&
                           volume->name.find_first_of("ABCDEF") == std::string::npos &&
                           volume->name[8] == '-' && volume->name[13] == '-';
    text = volume->isAnonymous ? (freshName ? "anonymous" : "anonymous with name " + volume->name)
                               : "volume " + volume->name;
    text += " -> " + volume->destination;
    options = volume->options;
  } else {
    const Filesystem& filesystem = std::get<Filesystem>(mount);
    text = filesystem.type.description() + " " + filesystem.source + " -> " + filesystem.destination;
    options = filesystem.options;
  }
  text += " [";
  for (std::size_t i = 0; i < options.size(); ++i) text += (i ? "," : "") + options[i];
  return text + "]";
}

// Accepts a callable whose result can be iterated as VolumeOrFilesystem. If parsing throws, the
// error text replaces the mounts, so one bad entry hides the good ones before it.
template <class Parse>
std::string outcome(Parse&& parse) {
  std::string text;
  const std::string result = failure([&] {
    for (const VolumeOrFilesystem& mount : parse()) text += (text.empty() ? "" : "; ") + printed(mount);
  });
  return result == "ok" ? text : result;
}

// Gives the tests a host directory holding src/sub and file.txt. Members are initialised in
// declaration order, so temporary must stay above host, and host above root, as each is built from
// the one before.
class MountParsers : public testing::Test {
 protected:
  MountParsers() {
    std::filesystem::create_directories(host / "src" / "sub");
    testsupport::writeFile(host / "file.txt", "x");
  }
  testsupport::TemporaryDirectory temporary;
  const std::filesystem::path host = temporary.path();
  const std::string root = host.string();
};

TEST_F(MountParsers, Tmpfs) {
  auto tmpfs = [](const std::vector<std::string>& entries) {
    return outcome([&] {
      std::vector<VolumeOrFilesystem> mounts;
      // Each Filesystem is moved into the variant type, because printed() takes that and
      // tmpfsMounts() returns plain filesystems.
      for (Filesystem& filesystem : Parser::tmpfsMounts(entries)) mounts.emplace_back(std::move(filesystem));
      return mounts;
    });
  };
  // "/run" and "/run/" are the same destination and give one mount. The empty option between the
  // two commas is dropped.
  EXPECT_EQ(tmpfs({"/run", "/run/", "/tmp:size=64m,,mode=1777"}),
            "tmpfs tmpfs -> /run []; tmpfs tmpfs -> /tmp [size=64m,mode=1777]");
  // Destinations are compared in normalised form, but the first spelling is what remains. All
  // three entries mean /a/b, so the later two vanish, along with the "ro" of the last.
  EXPECT_EQ(tmpfs({"/a/./b/", "/a/b", "/a//b:ro"}), "tmpfs tmpfs -> /a/./b/ []");
  EXPECT_EQ(tmpfs({"/c:"}), "tmpfs tmpfs -> /c []");
  EXPECT_EQ(tmpfs({"/ok", "run"}), "invalidArgument: run is not an absolute path");
  EXPECT_EQ(tmpfs({":size=1m"}), "invalidArgument: mount destination cannot be empty");
}

TEST_F(MountParsers, Volumes) {
  // The base is the directory against which host paths are resolved; std::nullopt leaves them to
  // the working directory.
  auto volumes = [](const std::vector<std::string>& entries, std::optional<std::filesystem::path> base) {
    return outcome([&] { return Parser::volumes(entries, base); });
  };
  EXPECT_EQ(volumes({"/data"}, std::nullopt), "anonymous -> /data []");
  EXPECT_EQ(volumes({"mydata:/data:ro"}, std::nullopt), "volume mydata -> /data [ro]");
  // Empty fields between colons are skipped, so the leading "::" changes nothing and mydata is
  // still the name.
  EXPECT_EQ(volumes({"::mydata:/data:ro,,z"}, std::nullopt), "volume mydata -> /data [ro,z]");
  EXPECT_EQ(volumes({"./src:/app"}, host), "virtiofs " + root + "/src -> /app []");
  // With a base, even a source that starts with '/' is placed under it: /src becomes <host>/src,
  // not a directory at the root of the machine.
  EXPECT_EQ(volumes({"/src:/app"}, host), "virtiofs " + root + "/src -> /app []");
  // A slash makes the source a path instead of a volume name. The path is normalised, so
  // src/sub/.. ends as src.
  EXPECT_EQ(volumes({"src/sub/..:/app:rw"}, host), "virtiofs " + root + "/src -> /app [rw]");
  // A single file is accepted as a source here, whereas Parser::mounts() insists on a directory.
  EXPECT_EQ(volumes({root + "/file.txt:/f"}, std::nullopt), "virtiofs " + root + "/file.txt -> /f []");
  {
    parsertests::WorkingDirectory inside(host / "src");
    // "." and ".." count as paths even without a slash; with no base they are resolved from the
    // working directory, which is src in this block.
    EXPECT_EQ(volumes({".:/w", "..:/up", "sub/:/s"}, std::nullopt),
              "virtiofs " + root + "/src -> /w []; virtiofs " + root + " -> /up []; virtiofs " + root +
                  "/src/sub -> /s []");
  }
  // The message quotes the source as it was typed, not the path it was resolved to.
  EXPECT_EQ(volumes({"./missing:/app"}, host), "invalidArgument: path './missing' does not exist");
  EXPECT_EQ(volumes({"my data:/d"}, std::nullopt),
            "invalidArgument: invalid volume name 'my data': must match ^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  EXPECT_EQ(volumes({"-v:/d"}, std::nullopt),
            "invalidArgument: invalid volume name '-v': must match ^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  // At most three fields are allowed: source, destination and options. The fourth makes the entry
  // invalid, with or without leading colons, and the message repeats the whole entry.
  EXPECT_EQ(volumes({"a:b:c:d"}, std::nullopt), "invalidArgument: invalid volume format a:b:c:d");
  EXPECT_EQ(volumes({"::a:b:c:d"}, std::nullopt), "invalidArgument: invalid volume format ::a:b:c:d");
  // Once empty fields are skipped nothing is left, so there is no destination to use.
  EXPECT_EQ(volumes({":"}, std::nullopt), "invalidArgument: invalid volume format :");
}

TEST_F(MountParsers, Mounts) {
  auto mounts = [](const std::vector<std::string>& entries,
                   std::optional<std::filesystem::path> base = std::nullopt) {
    return outcome([&] { return Parser::mounts(entries, base); });
  };
  {
    parsertests::WorkingDirectory inside(host);
    // "bind" ends up as a virtiofs filesystem, and the bare word "readonly" becomes the option
    // "ro".
    EXPECT_EQ(mounts({"type=bind,source=.,target=/app,readonly"}), "virtiofs " + root + " -> /app [ro]");
  }
  const std::string src = root + "/src";
  EXPECT_EQ(mounts({"source=" + src + ",target=/app,ro=false"}), "virtiofs " + src + " -> /app [ro]");
  // "src" and "dst" are short forms of source and target. The base applies here as it does for
  // volumes, so /src/sub is looked up below host.
  EXPECT_EQ(mounts({"type=virtiofs,src=/src/sub,dst=/s"}, host), "virtiofs " + src + "/sub -> /s []");
  EXPECT_EQ(mounts({"type=tmpfs,destination=/scratch,size=512k"}), "tmpfs tmpfs -> /scratch [size=0]");
  // Sizes are cut to whole mebibytes: 1.5m becomes 1 MiB, written as 1048576 bytes. The options
  // come out as ro, size, mode although the input has them the other way round.
  EXPECT_EQ(mounts({"type=tmpfs,dst=/s,mode=1777,size=1.5m,ro"}),
            "tmpfs tmpfs -> /s [ro,size=1048576,mode=1777]");
  // 8191p is 2^63 - 2^50 bytes, which still fits a signed 64-bit number. 8192p would be exactly
  // 2^63 and is refused further down.
  EXPECT_EQ(mounts({"type=tmpfs,target=/t,size=8191p"}), "tmpfs tmpfs -> /t [size=9222246136947933184]");
  // A volume without a source is not an error; it becomes an anonymous volume.
  EXPECT_EQ(mounts({"type=volume,target=/v"}), "anonymous -> /v []");
  EXPECT_EQ(mounts({"type=volume,source=vol,target=/v,ro"}), "volume vol -> /v [ro]");
  // Two identical mounts collapse into one.
  EXPECT_EQ(mounts({"type=tmpfs,target=/t", "type=tmpfs,target=/t"}), "tmpfs tmpfs -> /t []");

  EXPECT_EQ(mounts({"type=tmpfs,src=x,dst=/y"}), "invalidArgument: cannot specify source for tmpfs mount");
  EXPECT_EQ(mounts({"type=nfs,target=/x"}), "invalidArgument: unsupported mount type nfs");
  // Directive names are case-sensitive, so "Type" is unknown even though "type" exists.
  EXPECT_EQ(mounts({"Type=bind"}), "invalidArgument: unknown directive Type when parsing mount Type=bind");
  // Unlike "readonly" or "ro", "type" needs a value and cannot stand alone.
  EXPECT_EQ(mounts({"type"}), "invalidArgument: invalid directive format missing value type in type");
  EXPECT_EQ(mounts({"target=/x,source="}),
            "invalidArgument: invalid directive format missing value source= in target=/x,source=");
  EXPECT_EQ(mounts({"==,target=/x"}),
            "invalidArgument: invalid directive format missing key == in ==,target=/x");
  EXPECT_EQ(mounts({",,"}), "invalidArgument: invalid mount format: ,,");
  EXPECT_EQ(mounts({"source=" + root + "/file.txt,target=/h"}),
            "invalidArgument: path '" + root + "/file.txt' is not a directory");
  EXPECT_EQ(mounts({"source=" + root + "/none,target=/h"}),
            "invalidArgument: path '" + root + "/none' does not exist");
  EXPECT_EQ(mounts({"type=volume,source=bad name,target=/v"}),
            "invalidArgument: invalid volume name 'bad name': must match ^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  // size and mode belong to tmpfs. The message names the type as the user wrote it, "bind" here
  // and "virtiofs" in the next check, although both make the same kind of filesystem.
  EXPECT_EQ(mounts({"type=bind,source=" + src + ",target=/x,size=1m"}),
            "invalidArgument: unsupported option size for bind mount");
  EXPECT_EQ(mounts({"type=virtiofs,source=" + src + ",target=/x,mode=1"}),
            "invalidArgument: unsupported option mode for virtiofs mount");
  // The size parser's own error passes through unwrapped, hence the "size:" prefix from failure()
  // in place of "invalidArgument:".
  EXPECT_EQ(mounts({"type=tmpfs,target=/t,size=huge"}), "size: invalid size");
  EXPECT_EQ(mounts({"type=tmpfs,target=/t,size=8192p"}),
            "invalidArgument: overflow encountered when parsing memory string: 8192p");
  // With no type given, virtiofs is assumed and then needs a source. The double space in the
  // expected text is where the empty source is printed.
  EXPECT_EQ(mounts({"target=/x"}), "invalidArgument:  is not an absolute path on the host");
  EXPECT_EQ(mounts({"type=tmpfs"}), "invalidArgument: mount destination cannot be empty");
  EXPECT_EQ(mounts({"type=volume,source=v"}), "invalidArgument: volume destination cannot be empty");
}

TEST_F(MountParsers, Validation) {
  // Taking the variant by value lets the cases below pass a Filesystem or a ParsedVolume directly.
  // "ok" means that validateMount() returned without throwing.
  auto validation = [](VolumeOrFilesystem mount) { return failure([&] { Parser::validateMount(mount); }); };
  const auto virtiofs = Filesystem::FSType::virtiofs();
  EXPECT_EQ(validation(Filesystem(virtiofs, "", "/d", {})),
            "invalidArgument:  is not an absolute path on the host");
  EXPECT_EQ(validation(Filesystem(virtiofs, "rel", "/d", {})),
            "invalidArgument: rel is not an absolute path on the host");
  // The wording is "file path ..." because this check belongs to validateMount(); Parser::mounts()
  // reports a missing source in its own words.
  EXPECT_EQ(validation(Filesystem(virtiofs, root + "/none", "/d", {})),
            "invalidArgument: file path '" + root + "/none' does not exist");
  EXPECT_EQ(validation(Filesystem(virtiofs, root, "", {})),
            "invalidArgument: mount destination cannot be empty");
  EXPECT_EQ(validation(Filesystem(virtiofs, root, "/d", {})), "ok");
  EXPECT_EQ(validation(Filesystem::tmpfs("", {})), "invalidArgument: mount destination cannot be empty");
  // An empty source is fine for tmpfs, which has no host directory behind it; the destination is
  // still required, as the check above shows.
  EXPECT_EQ(validation(Filesystem(Filesystem::FSType::tmpfs(), "", "/t", {})), "ok");
  EXPECT_EQ(validation(ParsedVolume{"v", "", {}, false}),
            "invalidArgument: volume destination cannot be empty");

  EXPECT_TRUE(Parser::validMountType("bind"));
  EXPECT_TRUE(Parser::validMountType("virtiofs"));
  EXPECT_TRUE(Parser::validMountType("tmpfs"));
  // "volume" is not in this list although Parser::mounts() accepts type=volume, so
  // validMountType() can't be used to decide whether a mount entry will parse.
  EXPECT_FALSE(Parser::validMountType("volume"));
  EXPECT_FALSE(Parser::validMountType("Bind"));
  EXPECT_EQ(Parser::mountTypes(), (std::vector<std::string>{"virtiofs", "bind", "tmpfs"}));
  EXPECT_EQ(Parser::defaultDirectives(), (std::map<std::string, std::string>{{"type", "virtiofs"}}));
}

// Covers the single-entry calls volume() and mount(). Both use the same destination, so differing
// names show that the name isn't derived from it. std::get throws if the parser returns a
// filesystem instead of a volume, which fails the test.
TEST_F(MountParsers, AnonymousVolumesGetFreshNames) {
  const auto first = std::get<ParsedVolume>(Parser::volume("/data", std::nullopt));
  const auto second = std::get<ParsedVolume>(Parser::mount("type=volume,target=/data", std::nullopt));
  EXPECT_NE(first.name, second.name);
  EXPECT_EQ(printed(first), "anonymous -> /data []");
  EXPECT_EQ(printed(second), "anonymous -> /data []");
}

}  // namespace
