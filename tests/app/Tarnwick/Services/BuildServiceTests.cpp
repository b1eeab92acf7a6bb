// The build service up to the builder and back: the checks of a request in
// their order (none sends a progress line), the refusal of contexts under
// /tmp, and whole runs against a scripted builder and protocol-level
// stand-ins of the API server and the images service: what the builder is
// asked to build, the progress lines, the archive handed to the image store
// and the export directory, which never outlives the call.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "FakeAPIServer.h"
#include "JSONCoding/FileURL.h"
#include "ScriptedBuilder.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Build/BuildService.h"
#include "Tarnwick/Build/BuilderConnection.h"
#include "TemporaryDirectories.h"
#include "TestSupport.h"
#include "XPCTestSupport.h"

namespace buildservicetests {

namespace fs = std::filesystem;
using testsupport::FakeAPIServer;
using testsupport::FakeReply;

// Expected when the first dial fails and the builder has to be started. It is compared as a whole,
// so the wording and the ellipsis character must match exactly.
const std::string startingLine = "Starting builder… (pulls the BuildKit image on first use)";

// Gives each test a context directory with a valid Dockerfile, kept outside /tmp because contexts
// below /tmp are refused, and application and install roots of its own. The request from request()
// passes every check unless a test changes one of its parts.
class BuildServiceTest : public ::testing::Test {
 protected:
  BuildServiceTest() {
    fs::create_directories(context_.path() / "ctx");
    testsupport::writeFile(context_.path() / "ctx" / "Dockerfile", "FROM scratch\nCOPY . /\n");
  }

  // The Dockerfile path stays that of the fixture whatever the context is, so a test can break the
  // context or the Dockerfile independently of the other.
  BuildService::Request request(const std::string& contextDir, const std::string& tag = "t:1") const {
    return {.contextDir = contextDir,
            .dockerfilePath = (context_.path() / "ctx" / "Dockerfile").string(),
            .tag = tag,
            .buildArgs = {},
            .labels = {},
            .noCache = false,
            .pull = false,
            .target = "",
            .arch = "arm64"};
  }

  // A builder that is never up, and a start that is refused: a request that
  // passes every check ends there.
  static BuildService::BuilderConnection unreachableBuilder() {
    // Only the dial and the start are replaced; the clock and the pause stay the platform's. No
    // pause is reached, since a failed start ends the connection at once.
    auto connection = BuildService::BuilderConnection::platform();
    connection.dial = []() -> VantrelOS::UniqueDescriptor { throw std::runtime_error("not dialled"); };
    connection.startBuilder = [] { throw std::runtime_error("builder start refused by the test"); };
    return connection;
  }

  // The failure of the build and the progress lines it sent.
  std::pair<CLIError, std::vector<std::string>> failure(const BuildService::Request& request,
                                                        const BuildService::BuilderConnection& connection) {
    // Declared outside the try block so that the lines sent before the failure are still there
    // when the error is caught. Only a CLIError is caught; an exception of another type leaves the
    // helper and fails the test.
    std::vector<std::string> lines;
    try {
      BuildService::build(
          request, [&lines](const std::string& line) { lines.push_back(line); }, connection);
    } catch (const CLIError& error) {
      return {error, lines};
    }
    ADD_FAILURE() << "the build succeeded";
    // ADD_FAILURE doesn't leave the function, so an empty error is returned for the caller's own
    // comparisons.
    return {CLIError("", ""), lines};
  }

  testsupport::TemporaryDirectoryOutsideTmp context_;
  xpctest::RuntimeDirectory runtime_;
  // Must stay above the two environment variables, whose initialisers build their paths from it.
  testsupport::TemporaryDirectory roots_;
  testsupport::ScopedEnvironmentVariable appRoot_{"CONTAINER_APP_ROOT", (roots_ / "app").string()};
  testsupport::ScopedEnvironmentVariable installRoot_{"CONTAINER_INSTALL_ROOT",
                                                      (roots_ / "install").string()};
};

// Most cases carry two faults at once, and the message shows which check spoke first. The order
// is: Dockerfile present, Dockerfile size, context directory, tag.
TEST_F(BuildServiceTest, TheChecksRunInTheirOrderWithoutAProgressLine) {
  const auto ctx = (context_.path() / "ctx").string();
  const auto missing = (context_.path() / "missing").string();
  const auto dockerfile = context_.path() / "ctx" / "Dockerfile";
  struct Case {
    std::string name;
    std::string dockerfileText;  // empty: no Dockerfile at all
    std::string contextDir;
    std::string tag;
    std::string message;  // of a CLIError with command "build <tag>"
  };
  // 16384 is 16 × 1024, the smallest size refused. The 100000-byte case shows that the message
  // gives the file's full size, not the point at which the limit was passed.
  const Case cases[] = {
      {"missing Dockerfile before missing context", "", missing, "t:1", "build t:1: "},
      {"oversized Dockerfile before missing context", std::string(16384, '#'), missing, "t:1",
       "Dockerfile is 16384 bytes; the builder currently rejects files over 16 KiB"},
      {"a much larger one gives its whole size", std::string(100000, '#'), ctx, "t:1",
       "Dockerfile is 100000 bytes; the builder currently rejects files over 16 KiB"},
      {"context that is a file", "FROM scratch\n", dockerfile.string(), "t:1",
       "context directory not found: " + dockerfile.string()},
      {"missing context before a bad tag", "FROM scratch\n", missing, "Not_Valid::x",
       "context directory not found: " + missing},
      {"bad tag once the context passed", "FROM scratch\n", ctx, "Not_Valid::x", "build Not_Valid::x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the fixture or the previous case left. Removing a file that doesn't exist isn't
    // an error, so this also works after a case without a Dockerfile.
    fs::remove(dockerfile);
    if (!c.dockerfileText.empty()) testsupport::writeFile(dockerfile, c.dockerfileText);
    // If a check let its case through, the run would go on to the refused builder start and send
    // progress lines, which the comparisons below would catch.
    const auto [error, lines] = failure(request(c.contextDir, c.tag), unreachableBuilder());
    EXPECT_EQ(error.command, "build " + c.tag);
    EXPECT_EQ(error.exitCode, -1);
    // An expected message ending in ": " is only a prefix, for failures whose reason is worded
    // elsewhere. The size comparison demands that some reason follows it: "build t:1: " alone, 11
    // characters, would not pass.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(error.message.starts_with(c.message) && error.message.size() > c.message.size())
          << error.message;
    else
      EXPECT_EQ(error.message, c.message);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(BuildServiceTest, ARequestThatPassesTheChecksGoesOnToTheBuilder) {
  // 16383 bytes is the largest Dockerfile accepted.
  testsupport::writeFile(context_.path() / "ctx" / "Dockerfile", std::string(16383, '#'));
  const auto [error, lines] = failure(request((context_.path() / "ctx").string()), unreachableBuilder());
  EXPECT_EQ(error.command, "build t:1");
  // The exception thrown by the start comes back as a CLIError, with "build t:1: " put before its
  // own text.
  EXPECT_EQ(error.message, "build t:1: builder start refused by the test");
  EXPECT_EQ(lines, (std::vector<std::string>{"Connecting to builder…", startingLine}));
}

TEST_F(BuildServiceTest, ContextsUnderTmpAreRefusedAlsoBehindALink) {
  // The rule is about /tmp itself, so this folder is made there whatever TMPDIR says.
  const testsupport::TemporaryDirectoryIn underTmp("/tmp", "narvo-build-context-");
  // The link itself lies outside /tmp, so comparing the path as written would let it pass; it has
  // to be resolved first.
  fs::create_directory_symlink(underTmp.path(), context_.path() / "link");
  const std::string refusal =
      "build contexts under /tmp aren't supported by the platform's file sync — move the context to another "
      "location (e.g. your home directory)";
  for (const auto& contextDir : {underTmp.path(), context_.path() / "link"}) {
    const auto [error, lines] = failure(request(contextDir.string()), unreachableBuilder());
    EXPECT_EQ(error.command, "build t:1");
    EXPECT_EQ(error.message, refusal) << contextDir;
    EXPECT_TRUE(lines.empty());
  }
  // /tmp itself is not under /tmp.
  const auto [error, lines] = failure(request("/tmp"), unreachableBuilder());
  // Ending at the builder start shows that every check before it was passed.
  EXPECT_EQ(error.message, "build t:1: builder start refused by the test");
}

// A builder that ends every build with a failure of its own.
class FailingBuilder : public buildtest::ScriptedBuilder {
 public:
  FailingBuilder() : ScriptedBuilder({}) {}
  // Ends the call at once without reading the request or sending anything. The rest of the
  // scripted builder is inherited, so the connection is still made and only the build fails.
  grpc::Status PerformBuild(grpc::ServerContext*,
                            grpc::ServerReaderWriter<ContainerBuild::proto::ServerStream,
                                                     ContainerBuild::proto::ClientStream>*) override {
    return grpc::Status(grpc::StatusCode::INTERNAL, "no space left on device");
  }
};

// Whole runs: the API server reports the roots, the images service answers
// the load of the built archive, and the builder is a scripted one.
class BuildRun : public BuildServiceTest {
 protected:
  // Both servers get their answers before they start, so no request can arrive ahead of its reply.
  // The roots reported by the ping are the same paths that the environment variables name.
  void startServices(FakeReply loadReply) {
    api_.answer("ping", FakeReply()
                            .string("appRoot", JSONCoding::fileURLString(appRoot()))
                            .string("installRoot", JSONCoding::fileURLString(roots_ / "install"))
                            .string("apiServerVersion", "container-apiserver version test")
                            .string("apiServerCommit", "unspecified")
                            .string("apiServerBuild", "debug")
                            .string("apiServerAppName", "container API Server"));
    api_.start();
    images_.answer("imageLoad", std::move(loadReply));
    images_.start();
  }

  fs::path appRoot() const { return roots_ / "app"; }

  // The builder is captured by reference and must outlive the build. Since it is there from the
  // first dial, the start throws: needing it would mean that the dial had failed.
  BuildService::BuilderConnection connectionTo(buildtest::ScriptedBuilder& builder) {
    auto connection = BuildService::BuilderConnection::platform();
    connection.dial = [&builder] { return builder.takeClientSocket(); };
    connection.startBuilder = [] { throw std::runtime_error("the builder runs already"); };
    return connection;
  }

  // The build directories left under the application root.
  std::vector<std::string> leftOver() const {
    // A "builder" directory that was never made counts as nothing left over, and the error code
    // keeps the query from throwing.
    std::error_code ignored;
    return fs::exists(appRoot() / "builder", ignored) ? testsupport::namesIn(appRoot() / "builder")
                                                      : std::vector<std::string>{};
  }

  FakeAPIServer api_;
  // The images service is reached under its own service name, so it needs a second server beside
  // the API server.
  FakeAPIServer images_{"com.veduv.container.core.container-core-images"};
};

std::string valueOf(const std::vector<std::pair<std::string, std::string>>& metadata,
                    const std::string& key) {
  // Values of a repeated key are joined with "|", so A=1 and B=two words read "A=1|B=two words". A
  // missing key and an empty value both give an empty text.
  std::string values;
  for (const auto& [name, value] : metadata)
    if (name == key) values += (values.empty() ? "" : "|") + value;
  return values;
}

TEST_F(BuildRun, TheBuilderBuildsTheRequestAndTheArchiveIsLoaded) {
  startServices(FakeReply().data("imageDescriptions", "[]").data("rejectedMembers", "[]"));
  const auto ctx = context_.path() / "ctx";
  testsupport::writeFile(ctx / "Dockerfile.dockerignore", "*.log\n");
  // Both ignore files exist with different contents, so the metadata shows which one was used: the
  // one named after the Dockerfile goes before the general one.
  testsupport::writeFile(ctx / ".dockerignore", "ignored by the service\n");
  buildtest::ScriptedBuilder builder({});

  // The colon before 5000 belongs to the port and isn't a tag, so ":latest" is expected to be
  // added to the name.
  auto wanted = request(ctx.string(), "127.0.0.1:5000/team/app");
  wanted.buildArgs = {"A=1", "B=two words"};
  wanted.labels = {"owner=me"};
  wanted.noCache = true;
  wanted.target = "final";
  std::vector<std::string> lines;
  const std::string built = BuildService::build(
      wanted, [&lines](const std::string& line) { lines.push_back(line); }, connectionTo(builder));

  EXPECT_EQ(built, "127.0.0.1:5000/team/app:latest");
  // There is no line about starting the builder, because the first dial already reaches it.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Connecting to builder…", "Building 127.0.0.1:5000/team/app:latest…",
                                      "Loading built image…"}));
  const auto metadata = builder.metadata();
  EXPECT_EQ(valueOf(metadata, "tag"), "127.0.0.1:5000/team/app:latest");
  EXPECT_EQ(valueOf(metadata, "platforms"), "linux/arm64");
  EXPECT_EQ(valueOf(metadata, "build-args"), "A=1|B=two words");
  EXPECT_EQ(valueOf(metadata, "labels"), "owner=me");
  EXPECT_EQ(valueOf(metadata, "target"), "final");
  EXPECT_EQ(valueOf(metadata, "no-cache"), "");
  // The key is present with an empty value, which valueOf can't tell from a missing key, hence the
  // separate search.
  EXPECT_NE(
      std::find_if(metadata.begin(), metadata.end(), [](const auto& m) { return m.first == "no-cache"; }),
      metadata.end());
  EXPECT_EQ(valueOf(metadata, "outputs"), "type=oci");
  EXPECT_EQ(valueOf(metadata, "context"), ctx.string());
  EXPECT_EQ(valueOf(metadata, "dockerignore"), "Ki5sb2cK");  // "*.log\n", the file beside the Dockerfile

  const auto load = images_.onlyRequest();
  EXPECT_EQ(load.route, "imageLoad");
  // The expected path is the application root, then "builder", a directory with a 36-character
  // name, and out.tar. It is checked as text only, because the directory is gone once the build
  // has returned.
  const fs::path archive = load.text("filePath");
  EXPECT_EQ(archive.filename(), "out.tar");
  EXPECT_EQ(archive.parent_path().parent_path(), appRoot() / "builder");
  EXPECT_EQ(archive.parent_path().filename().string().size(), 36u);
  EXPECT_EQ(load.text("forceLoad"), "false");
  EXPECT_TRUE(leftOver().empty());
}

TEST_F(BuildRun, RejectedArchiveMembersFailTheBuild) {
  // The load itself is answered normally; a single entry in the list of rejected members is enough
  // to fail the build.
  startServices(FakeReply().data("imageDescriptions", "[]").data("rejectedMembers", R"(["../escape"])"));
  buildtest::ScriptedBuilder builder({});
  const auto [error, lines] = failure(request((context_.path() / "ctx").string()), connectionTo(builder));
  EXPECT_EQ(error.command, "build t:1");
  // This message stands without the "build t:1: " prefix that wrapped failures carry.
  EXPECT_EQ(error.message, "built archive contains invalid members");
  // Connecting, building and loading: the failure comes only after the archive was handed over.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(leftOver().empty());
}

TEST_F(BuildRun, ABuilderFailureIsWrappedAndLeavesNoExportDirectory) {
  // This empty reply is never used, since the build fails before the archive would be loaded, as
  // the empty request list below confirms.
  startServices(FakeReply());
  FailingBuilder builder;
  const auto [error, lines] = failure(request((context_.path() / "ctx").string()), connectionTo(builder));
  EXPECT_EQ(error.command, "build t:1");
  EXPECT_TRUE(error.message.starts_with("build t:1: ")) << error.message;
  // Searched for rather than compared whole, so the text around the builder's own reason may
  // change.
  EXPECT_NE(error.message.find("no space left on device"), std::string::npos) << error.message;
  EXPECT_EQ(lines, (std::vector<std::string>{"Connecting to builder…", "Building t:1…"}));
  EXPECT_TRUE(images_.requests().empty());
  // The export directory has to go on the failure path too, not just after a successful load.
  EXPECT_TRUE(leftOver().empty());
}

}  // namespace buildservicetests
