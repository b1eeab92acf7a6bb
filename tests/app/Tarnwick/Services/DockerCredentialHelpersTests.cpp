// Docker credential helpers, written as small shell scripts in the test's
// private home: which helper the docker configuration names for a registry,
// the "get" exchange over standard input and output, each way a helper can
// fail, the bound on a helper that does not answer, and a refresh that
// never fails its caller, also when no keychain can be reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "RecordedLog.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"
#include "TestSupport.h"

namespace dockercredentialhelperstests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small shell scripts stand in for docker credential helpers, and the tests compare what
// DockerCredentialHelpers reads, sends and reports with what those scripts saw and answered. A
// test writes config.json and helper scripts under HOME, calls helperName, resolve or
// refreshCredentials, then reads the notes that the scripts left in helper-runs. The fixture keeps
// no members: its state is on disk, so TearDown must empty the folders between tests. HOME has to
// be set, because a path cannot be built from a null pointer.
fs::path home() {
  return std::getenv("HOME");
}

class CredentialHelpers : public ::testing::Test {
 protected:
  // Removal with an error code does not throw, so a test that never made one of these folders
  // still ends normally. Leftovers would change the next test: a stale config.json names helpers,
  // and old run notes add to the counts.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home() / ".docker", ignored);
    fs::remove_all(home() / "google-cloud-sdk", ignored);
    fs::remove_all(home() / "helper-runs", ignored);
  }

  static void configure(const std::string& json) {
    fs::create_directories(home() / ".docker");
    testsupport::writeFile(home() / ".docker" / "config.json", json);
  }

  // A helper script in one of the home's search folders; it notes each run.
  static void installHelper(const std::string& name, const std::string& body,
                            const fs::path& folder = home() / ".docker" / "bin") {
    // Both folders must exist before the script runs: the shell's append creates a missing file
    // but not a missing directory. The note is written ahead of the body, so a helper that fails
    // or hangs still counts as run.
    fs::create_directories(folder);
    fs::create_directories(home() / "helper-runs");
    const auto path = folder / ("docker-credential-" + name);
    testsupport::writeFile(path, "#!/bin/sh\necho \"$0\" >> \"$HOME/helper-runs/" + name + "\"\n" + body);
    // This replaces the file's mode outright with 0750 (0700 + 0040 + 0010). Without the execute
    // bit the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Gives one entry for each start of the helper. A missing file means that it never ran, which is
  // why that case is an empty list and not an error.
  static std::vector<std::string> runsOf(const std::string& name) {
    std::error_code error;
    if (!fs::exists(home() / "helper-runs" / name, error)) return {};
    return testsupport::linesOf(testsupport::readFile(home() / "helper-runs" / name));
  }

  // Works only for helpers that are expected to fail. An accepted answer is recorded as a test
  // failure and a blank error is returned, so the caller's own comparisons still run.
  static CLIError failureOf(const std::string& helper, std::chrono::milliseconds limit = 30s) {
    try {
      DockerCredentialHelpers::resolve("reg.example:5000", helper, limit);
    } catch (const CLIError& error) {
      return error;
    }
    ADD_FAILURE() << "the helper's answer was accepted";
    return CLIError("", "");
  }
};

TEST_F(CredentialHelpers, TheConfigurationNamesTheHelperForEachRegistry) {
  struct Case {
    std::optional<std::string> configuration;  // none: no file
    std::string host;
    std::optional<std::string> helper;
  };
  const std::string both = R"({"auths":{},"credHelpers":{"reg.example:5000":"pass"},"credsStore":"desktop"})";
  const std::string hub = R"({"credHelpers":{"https://index.docker.io/v1/":"hub"}})";
  // Each row stands for one lookup. With "both", "reg.example:5000" matches its credHelpers entry
  // and gives "pass", while a host that does not match falls back to credsStore. The long index
  // key answers for three Docker Hub names. A member of the wrong type voids the whole
  // configuration: with credsStore 5, even the good "gh" entry for ghcr.io is not used. A null
  // credHelpers counts as absent instead, so credsStore still applies.
  const Case cases[] = {
      {both, "reg.example:5000", "pass"},
      {both, "reg.example", "desktop"},       // the port is part of the key
      {both, "REG.example:5000", "desktop"},  // and so is the case
      {R"({"credsStore":"desktop"})", "any.example", "desktop"},
      {hub, "docker.io", "hub"},
      {hub, "registry-1.docker.io", "hub"},
      {hub, "index.docker.io", "hub"},
      {hub, "ghcr.io", std::nullopt},
      {R"({"credHelpers":{"ghcr.io":"gh"},"credsStore":5})", "ghcr.io", std::nullopt},
      {R"({"credHelpers":{"ghcr.io":1}})", "ghcr.io", std::nullopt},
      {R"({"credHelpers":null,"credsStore":"desktop"})", "ghcr.io", "desktop"},
      {R"(["credsStore"])", "ghcr.io", std::nullopt},
      {"{not json", "ghcr.io", std::nullopt},
      {std::nullopt, "ghcr.io", std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Each row starts without a configuration; otherwise the row that has none would read the file
    // of the row before it.
    fs::remove_all(home() / ".docker", ignored);
    if (c.configuration) configure(*c.configuration);
    EXPECT_EQ(DockerCredentialHelpers::helperName(c.host), c.helper)
        << c.configuration.value_or("no file") << " for " << c.host;
  }
}

TEST_F(CredentialHelpers, TheHelperIsAskedForTheHostOnItsStandardInput) {
  // The script stores its arguments, input and PATH before it answers. Its cat reads up to end of
  // input, so resolve has to close the helper's standard input after the host, or the helper would
  // wait until the bound.
  installHelper("pass",
                "printf '%s\\n' \"$*\" > \"$HOME/helper-runs/arguments\"\n"
                "cat > \"$HOME/helper-runs/input\"\n"
                "printf '%s' \"$PATH\" > \"$HOME/helper-runs/path\"\n"
                "echo '{\"ServerURL\":\"reg.example:5000\",\"Username\":\"ada\",\"Secret\":\" s3cret \"}'\n");
  // A known PATH makes the value the helper sees predictable down to the last folder.
  const testsupport::ScopedEnvironmentVariable path("PATH", "/usr/bin:/bin");
  const auto answer = DockerCredentialHelpers::resolve("reg.example:5000", "pass");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "ada");
  // The blanks inside the JSON string belong to the secret and must survive. Trimming applies to a
  // helper's error text, as the "refusing" case shows, and not to its answer.
  EXPECT_EQ(answer->second, " s3cret ");
  EXPECT_EQ(testsupport::readFile(home() / "helper-runs" / "arguments"), "get\n");
  EXPECT_EQ(testsupport::readFile(home() / "helper-runs" / "input"), "reg.example:5000\n");
  // The caller's folders come first and the five search folders are appended in order. Nothing is
  // deduplicated, so /usr/bin appears twice.
  EXPECT_EQ(testsupport::readFile(home() / "helper-runs" / "path"),
            "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:" + home().string() +
                "/google-cloud-sdk/bin:" + home().string() + "/.docker/bin");
}

TEST_F(CredentialHelpers, TheFirstSearchFolderHoldingTheHelperWins) {
  // Both copies carry the same name and would both answer, so the user name tells which one ran.
  // The SDK folder stands before .docker/bin in the search order.
  installHelper("both", "echo '{\"Username\":\"from-sdk\",\"Secret\":\"x\"}'\n",
                home() / "google-cloud-sdk" / "bin");
  installHelper("both", "echo '{\"Username\":\"from-docker\",\"Secret\":\"x\"}'\n");
  EXPECT_EQ(DockerCredentialHelpers::resolve("reg.example:5000", "both")->first, "from-sdk");
}

TEST_F(CredentialHelpers, EachWayAHelperFailsIsACLIError) {
  installHelper("refusing", "echo '  credentials not found in native keychain ' >&2\nexit 1\n");
  installHelper("silent", "exit 1\n");
  installHelper("partial", "echo '{\"Username\":\"ada\"}'\n");
  installHelper("chatty", "echo 'Username: ada'\n");
  // The refusing helper's message is its standard error with the outer blanks trimmed, and silence
  // gives an empty message. "partial" and "chatty" exit with 0 but are refused for their output:
  // one lacks Secret, the other is not JSON. A missing helper was never started, so its command
  // has no "get", and the message lists the folders in search order.
  const struct {
    std::string helper;
    std::string command;
    std::string message;
  } cases[] = {
      {"refusing", "docker-credential-refusing get", "credentials not found in native keychain"},
      {"silent", "docker-credential-silent get", ""},
      {"partial", "docker-credential-partial get", "unparseable helper output"},
      {"chatty", "docker-credential-chatty get", "unparseable helper output"},
      {"missing", "docker-credential-missing",
       "helper not found in /usr/local/bin, /opt/homebrew/bin, /usr/bin, " + home().string() +
           "/google-cloud-sdk/bin, " + home().string() + "/.docker/bin"},
  };
  for (const auto& c : cases) {
    const CLIError error = failureOf(c.helper);
    EXPECT_EQ(error.command, c.command);
    EXPECT_EQ(error.message, c.message) << c.helper;
    // The code is -1 in every case; the helper's own exit status 1 is not passed on.
    EXPECT_EQ(error.exitCode, -1);
  }
}

// Whether the process is gone (or only waits to be reaped).
bool ended(pid_t pid) {
  // The signal may take effect a little after resolve returns, so the process is polled every 20
  // ms for up to 10 s rather than looked at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    const auto stat = fs::path("/proc") / std::to_string(pid) / "stat";
    if (!fs::exists(stat, error)) return true;
    const std::string text = testsupport::readFile(stat);
    // The stat line reads like "123 (sleep) Z 1": the state letter comes two characters after the
    // closing bracket, here at index 10 + 2 = 12. Z marks a process that has ended but still has
    // an entry, and an orphaned child may stay so until its new parent collects it.
    const auto state = text.find(") ");
    if (state != std::string::npos && text[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(CredentialHelpers, AHelperThatDoesNotAnswerIsKilledAtTheBound) {
  // One waits with its outputs open, one closes them and goes on running;
  // both leave a child behind that must go too.
  installHelper("hanging", "sleep 600 &\necho $! > \"$HOME/helper-runs/child\"\nwait\n");
  // Here end of output comes at once while the script runs on, so end of output must not be taken
  // for the end of the helper: the bound has to cover the wait for its exit too.
  installHelper("closing", "exec >&- 2>&-\nsleep 600 &\necho $! > \"$HOME/helper-runs/child\"\nwait\n");
  for (const std::string helper : {"hanging", "closing"}) {
    CLIError error("", "");
    // The bound is 1 s. The 10 s allowance leaves room for a slow machine yet stays far below the
    // 600 s sleep, so waiting the child out would fail the test.
    const auto taken = testsupport::timeTaken([&] { error = failureOf(helper, 1s); });
    EXPECT_EQ(error.command, "docker-credential-" + helper + " get");
    EXPECT_EQ(error.message, "no answer within 1 s; the helper was killed");
    EXPECT_LT(taken, 10s) << helper;
    // Both scripts overwrite the same file, so the number has to be read before the next helper
    // starts.
    const auto child = std::stoi(testsupport::readFile(home() / "helper-runs" / "child"));
    EXPECT_TRUE(ended(child)) << helper << "'s child still runs";
  }
}

TEST_F(CredentialHelpers, ARefreshNeverFailsAndLogsWhatWentWrong) {
  // No keychain can be reached: the helper answers, the login cannot be kept.
  const testsupport::TemporaryDirectory nowhere;
  // The socket path lies in a new, empty directory, so connecting fails even where the session
  // running the tests has a working keyring.
  const testsupport::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                                   "unix:path=" + (nowhere / "no-bus").string());
  configure(R"({"credHelpers":{"reg.example:5000":"pass","slow.example":"slow"}})");
  installHelper("pass", "echo '{\"Username\":\"ada\",\"Secret\":\"s\"}'\n");
  installHelper("slow", "sleep 600\n");

  // Nothing to do: no registry in the reference, no parse, no helper configured.
  servicestestlog::clear();
  // Four ways to end early without a log line: the first two name no registry, the third does not
  // parse, and ghcr.io has no entry in the configuration above.
  for (const std::string reference : {"busybox:1", "library/busybox", "Not_Valid::", "ghcr.io/a/b:1"})
    DockerCredentialHelpers::refreshCredentials(reference);
  EXPECT_TRUE(servicestestlog::lines().empty());
  EXPECT_TRUE(runsOf("pass").empty());

  DockerCredentialHelpers::refreshCredentials("reg.example:5000/team/app:1");
  // One run shows that the helper was asked and answered, so the warning below comes from storing
  // the login and not from the exchange.
  EXPECT_EQ(runsOf("pass").size(), 1u);
  auto lines = servicestestlog::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ContainerLog::LogLevel::warning);
  EXPECT_EQ(lines[0].message, "credential helper failed");
  EXPECT_EQ(lines[0].metadata["host"], "reg.example:5000");
  EXPECT_EQ(lines[0].metadata["helper"], "pass");
  EXPECT_TRUE(lines[0].metadata["error"].starts_with("SecItemAdd failed: ")) << lines[0].metadata["error"];

  // The first warning has to go, or the single-line check after the slow helper would count two.
  servicestestlog::clear();
  const auto taken =
      testsupport::timeTaken([] { DockerCredentialHelpers::refreshCredentials("slow.example/app:1", 1s); });
  EXPECT_LT(taken, 10s);
  lines = servicestestlog::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "credential helper failed");
  EXPECT_EQ(lines[0].metadata["helper"], "slow");
  // The same text that resolve puts in its error reaches the log, while the call itself returns
  // normally.
  EXPECT_EQ(lines[0].metadata["error"], "no answer within 1 s; the helper was killed");
}

}  // namespace dockercredentialhelperstests
