// `narvo selftest` as a user runs it: against a live platform every check
// passes, also right after a run that was killed half-way; with the
// services stopped, a compose file above the temporary directory and a
// platform install reporting a version the program cannot drive, exactly
// those checks fail and the run still reaches its verdict.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

#include "FacadePlatform.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Main/SelfTest/SelfTest.h"
#include "TestSupport.h"

namespace selftestrun {

using namespace std::chrono_literals;

// The getent of the C library for the one database the checks ask:
// "getent hosts NAME" prints the first hosts-file line naming NAME.
const char* const getentScript =
    "#!/bin/sh\n"
    "[ \"$1\" = hosts ] && [ -n \"$2\" ] || exit 1\n"
    "exec awk -v name=\"$2\" '\n"
    "  /^[ \\t]*#/ { next }\n"
    "  { for (i = 2; i <= NF && $i !~ /^#/; i++) if ($i == name) { print $1 \"\\t\" name; found = 1; exit } "
    "}\n"
    "  END { exit found ? 0 : 2 }' /etc/hosts\n";

// The checks' lines: "PASS <name>" or "FAIL <name>: <error>", by number.
struct RunOutput {
  int exitStatus = -1;
  std::vector<std::string> checkLines;
  std::string lastLine;
  std::string all;
};

RunOutput parsed(const testsupport::CommandResult& result) {
  RunOutput output{result.exitStatus, {}, {}, result.standardOutput + result.standardError};
  for (const auto& line : testsupport::linesOf(result.standardOutput)) {
    if (line.starts_with("PASS ") || line.starts_with("FAIL ")) output.checkLines.push_back(line);
    if (!line.empty()) output.lastLine = line;
  }
  return output;
}

class SelfTestRun : public facadetest::FacadePlatform {
 protected:
  void SetUp() override {
    FacadePlatform::SetUp();
    if (IsSkipped()) return;
    // The registry check logs in to a registry of the test's own that
    // refuses every login but its one user.
    const testsupport::RegistryFixture::Options guarded{true, "narvo-user", "narvo-password"};
    NARVO_REQUIRE_REGISTRY(guarded);
    loginRegistry_.emplace(guarded);
    testsupport::writeFile(trustedCertificates_ / "bundle.pem",
                           testsupport::readFile(registry_->certificateFile()) +
                               testsupport::readFile(loginRegistry_->certificateFile()));
    trust_.reset();
    trust_.emplace("SSL_CERT_FILE", (trustedCertificates_ / "bundle.pem").string());
    loginTarget_.emplace("NARVO_SELFTEST_REGISTRY", loginRegistry_->hostAndPort());
    pushAlpine();
    // Short names ("alpine:latest") come from the registry of the test.
    std::filesystem::create_directories(config_ / "container");
    testsupport::writeFile(config_ / "container" / "config.toml",
                           "[registry]\ndomain = \"" + registry_->hostAndPort() + "\"\n");
  }

  void TearDown() override {
    if (!IsSkipped()) {
      try {
        const ContainerAPIClient::ContainerClient client;
        for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all))
          ContainerService::delete_(snapshot.id(), true);
      } catch (const std::exception&) {
      }
    }
    FacadePlatform::TearDown();
  }

  // The test image with a getent, as "alpine:latest" of the registry.
  void pushAlpine() {
    testsupport::TemporaryDirectory scratch;
    const auto layout = scratch / "layout";
    std::filesystem::copy(testsupport::busyboxImageLayout(), layout,
                          std::filesystem::copy_options::recursive);
    const auto image = layout.string() + ":latest";
    const auto bundle = (scratch / "bundle").string();
    testsupport::runExpectingSuccess({"umoci", "unpack", "--rootless", "--image", image, bundle});
    const auto getent = scratch / "bundle" / "rootfs" / "usr" / "bin" / "getent";
    std::filesystem::create_directories(getent.parent_path());
    testsupport::writeFile(getent, getentScript);
    std::filesystem::permissions(getent, std::filesystem::perms(0755));
    testsupport::runExpectingSuccess({"umoci", "repack", "--image", image, bundle});
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + image,
                                      "docker://" + reference("alpine:latest")});
  }

  std::optional<testsupport::RegistryFixture> loginRegistry_;
  testsupport::TemporaryDirectory trustedCertificates_;
  std::optional<testsupport::ScopedEnvironmentVariable> loginTarget_;

  static RunOutput selftest(const std::string& program = NARVO_EXECUTABLE) {
    return parsed(testsupport::runCommand({program, "selftest"}));
  }

  // The names of what the checks would have left on the platform.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& record : ContainerService::listContainers())
      if (record.id.starts_with("narvo-")) names.push_back("container " + record.id);
    for (const auto& volume : ContainerService::listVolumes())
      if (volume.name.starts_with("narvo-")) names.push_back("volume " + volume.name);
    for (const auto& network : ContainerService::listNetworks())
      if (network.name.starts_with("narvo-")) names.push_back("network " + network.name);
    return names;
  }
};

TEST_F(SelfTestRun, EveryCheckPassesAgainstThePlatformAlsoAfterAKilledRun) {
  start();
  {
    // Killed while check 6 holds its container: the next run must clean up.
    testsupport::TemporaryDirectory logs;
    std::filesystem::create_directories(logs / "tmp");
    const testsupport::ScopedEnvironmentVariable private_("TMPDIR", (logs / "tmp").string());
    testsupport::BackgroundProcess killed({NARVO_EXECUTABLE, "selftest"}, logs / "killed.log");
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    bool holding = false;
    while (!holding && killed.isRunning() && std::chrono::steady_clock::now() < deadline) {
      try {
        holding = ContainerAPIClient::ContainerClient().get("narvo-selftest").status ==
                  ContainerResource::RuntimeStatus::running;
      } catch (const std::exception&) {
      }
      if (!holding) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(holding) << "the first run never reached check 6:\n" << killed.log();
    ::kill(killed.pid(), SIGKILL);
  }

  testsupport::TemporaryDirectory temporary;
  RunOutput run;
  const auto took = testsupport::timeTaken([&] {
    const testsupport::ScopedEnvironmentVariable private_("TMPDIR", temporary.path().string());
    run = selftest();
  });
  std::cout << "narvo selftest took " << took.count() << " ms\n";
  ASSERT_EQ(run.checkLines.size(), 42u) << run.all;
  for (std::size_t index = 0; index < run.checkLines.size(); ++index)
    EXPECT_EQ(run.checkLines[index], "PASS " + SelfTest::checks()[index].name);
  EXPECT_EQ(run.lastLine, "SELFTEST OK");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << run.all;
  EXPECT_EQ(testsupport::namesIn(temporary.path()), std::vector<std::string>{})
      << "temporary files left behind";
}

// A platform install whose API server reports a release the program cannot
// drive, as the install the program ships: a copy of the program in a
// prefix whose "share/narvo/vendor" is that install.
std::filesystem::path programWithOldPlatform(const std::filesystem::path& prefix) {
  const auto program = prefix / "bin" / "narvo";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(NARVO_EXECUTABLE, program);
  const auto apiserver = prefix / "share" / "narvo" / "vendor" / "bin" / "container-apiserver";
  std::filesystem::create_directories(apiserver.parent_path());
  testsupport::writeFile(
      apiserver, "#!/bin/sh\necho 'container-apiserver version 0.5.0 (build: release, commit: 48230f3)'\n");
  std::filesystem::permissions(apiserver, std::filesystem::perms(0755));
  return program;
}

TEST_F(SelfTestRun, BrokenThingsFailTheirOwnChecksAndTheRunGoesOnToItsVerdict) {
  // No `system start`: the services are down.
  testsupport::TemporaryDirectory above;
  testsupport::writeFile(above / "compose.yaml", "services: {}\n");
  std::filesystem::create_directories(above / "tmp");
  const testsupport::ScopedEnvironmentVariable temporary("TMPDIR", (above / "tmp").string());
  testsupport::TemporaryDirectory prefix;

  const auto run = selftest(programWithOldPlatform(prefix.path()).string());
  ASSERT_EQ(run.checkLines.size(), 42u) << run.all;
  const auto line = [&](int number) { return run.checkLines[std::size_t(number - 1)]; };
  EXPECT_TRUE(line(1).starts_with("FAIL system state: CLIError(id: ")) << line(1);
  EXPECT_TRUE(line(1).ends_with(", command: \"selftest\", message: \"services not running\", exitCode: -1)"))
      << line(1);
  EXPECT_NE(line(17).find("unexpected compose file in empty tree: " + (above / "compose.yaml").string()),
            std::string::npos)
      << line(17);
  EXPECT_NE(line(40).find("message: \"no container platform resolved\""), std::string::npos) << line(40);
  // What needs neither the services nor what was broken still passes.
  for (const int number : {8, 9, 10, 15, 16, 18, 19, 20, 21, 22, 32, 35, 36, 37, 38, 39, 41})
    EXPECT_TRUE(line(number).starts_with("PASS ")) << line(number);
  const auto failures = std::count_if(run.checkLines.begin(), run.checkLines.end(),
                                      [](const std::string& text) { return text.starts_with("FAIL "); });
  EXPECT_EQ(run.lastLine, "SELFTEST FAILED (" + std::to_string(failures) + ")");
  EXPECT_EQ(run.exitStatus, 1);
}

}  // namespace selftestrun
