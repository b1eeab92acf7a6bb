/*
 * Sets up what the `container` program needs to run in a test: a live images service, a
 * configuration file under a temporary install root, and a fake API server with prepared replies.
 * The constructor does all of this, after which commands can be run directly or as a shell line
 * typed into a terminal. The free functions put images into a registry and wait for a terminal
 * command to end.
 */
#include "CommandEnvironment.h"

#include "CommandText.h"
#include "JSONCoding/FileURL.h"

namespace commandtest {

using testsupport::shellQuoted;

namespace fs = std::filesystem;

namespace {

// More health checks than any test runs commands; each command asks once.
constexpr int healthChecks = 200;

// Names the same roots the constructor fills, as file URLs and not plain paths.
testsupport::FakeReply healthReply(const fs::path& appRoot, const fs::path& installRoot) {
  return testsupport::FakeReply()
      .string("appRoot", JSONCoding::fileURLString(appRoot))
      .string("installRoot", JSONCoding::fileURLString(installRoot))
      .string("apiServerVersion", "container-apiserver version test")
      .string("apiServerCommit", "unspecified")
      .string("apiServerBuild", "debug")
      .string("apiServerAppName", "container API Server");
}

}  // namespace

// The options are moved into the member first; the body must read options_, as the parameter is
// then moved from.
CommandEnvironment::CommandEnvironment(Options options) : options_(std::move(options)) {
  // Its snapshots of the init image are the small ones.
  service_ = std::make_unique<imagesservicetest::LiveImagesService>(options_.serviceEnvironment, initImage());

  const fs::path appRoot = roots_ / "app";
  const fs::path installRoot = roots_ / "install";
  fs::create_directories(appRoot);
  fs::create_directories(installRoot / "etc" / "container");
  // The values go into the TOML text unescaped, so they must hold no quotes or backslashes.
  testsupport::writeFile(installRoot / "etc" / "container" / "config.toml",
                         "[registry]\ndomain = \"" + options_.registryDomain + "\"\n\n[vminit]\nimage = \"" +
                             initImage() + "\"\n\n[build]\nimage = \"" + builderImage() + "\"\n");

  apiServer_ = std::make_unique<testsupport::FakeAPIServer>();
  for (int i = 0; i < healthChecks; ++i) apiServer_->answer("ping", healthReply(appRoot, installRoot));
  // One reply is added for each list, in the order given.
  for (const std::string& containers : options_.containerLists)
    apiServer_->answer("containerList", testsupport::FakeReply().data("containers", containers));
  apiServer_->start();
}

testsupport::CommandResult CommandEnvironment::container(const std::vector<std::string>& arguments,
                                                         const std::string& input,
                                                         const std::optional<fs::path>& directory) const {
  // With "&&" a failed change of directory ends the script before the program is started.
  std::string script = directory ? "cd " + shellQuoted(directory->string()) + " && " : "";
  // exec replaces the shell, so the exit status and any signal are the program's own.
  script += "exec " + commandLine(arguments);
  return testsupport::runCommand({"sh", "-c", script}, input);
}

// Every argument is quoted, so blanks and empty strings survive the shell.
std::string CommandEnvironment::commandLine(const std::vector<std::string>& arguments) const {
  std::string line =
      "env TMPDIR=" + shellQuoted(temporary_.path().string()) + " " + shellQuoted(CONTAINER_EXECUTABLE);
  for (const std::string& argument : arguments) line += " " + shellQuoted(argument);
  return line;
}

// Credentials are "user:password". No shell is involved, so blanks in the password are kept.
void seed(const fs::path& layout, const std::string& name, const std::string& reference,
          const std::optional<std::string>& credentials) {
  std::vector<std::string> argv{"skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false"};
  if (credentials) argv.insert(argv.end(), {"--dest-creds", *credentials});
  argv.insert(argv.end(), {"oci:" + layout.string() + ":" + name, "docker://" + reference});
  testsupport::runExpectingSuccess(argv);
}

// The command must print its own line, as in `echo exit=$?`; any status counts, so callers check
// the number themselves.
bool waitForExitLine(const testsupport::TmuxSession& screen) {
  return screen.waitFor([](const testsupport::TmuxSession& s) {
    for (const auto& row : s.rows())
      if (row.starts_with("exit=")) return true;
    return false;
  });
}

}  // namespace commandtest
