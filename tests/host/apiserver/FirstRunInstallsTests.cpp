// The first-run installs of `system start` against the real platform: the
// init image the install carries is loaded and unpacked when it is missing,
// not unpacked, or another version; any other init image is pulled; the
// host's running kernel is the default until a kernel is set; and without
// it the prompt and the flags decide whether the recommended kernel is
// downloaded (from a server on 127.0.0.1).
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BusyboxImage.h"
#include "ContainerCommands/System/CarriedInitImage.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "PlatformFixture.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Platform.h"

namespace fs = std::filesystem;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::ClientKernel;
using ContainerCommands::CarriedInitImage;
using testsupport::CommandResult;

namespace {

bool mentions(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

const std::string installingLine = "Installing base container filesystem...";

class FirstRunInstalls : public testsupport::PlatformFixture {
 protected:
  // `system start` with the options, `input` on standard input (closed
  // after it: empty input is a closed standard input).
  CommandResult start(const std::vector<std::string>& options, const std::string& input = "") {
    std::vector<std::string> argv{CONTAINER_EXECUTABLE, "system", "start", "--timeout", "30"};
    argv.insert(argv.end(), options.begin(), options.end());
    return testsupport::runCommand(argv, input);
  }

  void writeUserConfig(const std::string& toml) {
    fs::create_directories(config_ / "container");
    testsupport::writeFile(config_ / "container" / "config.toml", toml);
  }

  // The image stored under the reference, or none.
  static std::optional<ClientImage> stored(const std::string& reference) {
    try {
      return ClientImage::get(reference, ContainerPersistence::ContainerSystemConfig());
    } catch (const VantrelError&) {
      return std::nullopt;
    }
  }

  static bool unpacked(const ClientImage& image) {
    try {
      return fs::exists(image.getSnapshot(VantrelOCI::Platform::current()).source);
    } catch (const VantrelError&) {
      return false;
    }
  }

  const fs::path installRoot_ = fs::path(CONTAINER_EXECUTABLE).parent_path().parent_path();
  testsupport::TemporaryDirectory scratch_;
};

#define REQUIRE_CARRIED_INIT_IMAGE(carried)                  \
  const auto carried = CarriedInitImage::read(installRoot_); \
  if (!carried) GTEST_SKIP() << "the platform install carries no init image"

TEST_F(FirstRunInstalls, AFreshStartLoadsTheCarriedInitImageOnceAndTheHostKernelNeedsNoPrompt) {
  REQUIRE_CARRIED_INIT_IMAGE(carried);
  EXPECT_EQ(carried->reference, ContainerPersistence::VminitConfig::defaultImage());

  // On a terminal, where the progress display is drawn as it goes; no
  // kernel flag, yet nothing is asked: the host's kernel answers.
  NARVO_REQUIRE_PROGRAM("script");
  const auto first = testsupport::runCommand(
      {"script", "-qefc", std::string(CONTAINER_EXECUTABLE) + " system start --timeout 30", "/dev/null"});
  ASSERT_EQ(first.exitStatus, 0) << first.standardOutput;
  EXPECT_TRUE(mentions(first.standardOutput, installingLine)) << first.standardOutput;
  EXPECT_TRUE(mentions(first.standardOutput, "Unpacking image")) << first.standardOutput;
  EXPECT_FALSE(mentions(first.standardOutput, "kernel")) << first.standardOutput;
  const auto image = stored(carried->reference);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->digest(), carried->digest);
  EXPECT_TRUE(unpacked(*image));
  bool listed = false;
  for (const auto& each : ClientImage::list()) listed = listed || each.reference() == carried->reference;
  EXPECT_TRUE(listed);

  struct utsname host {};
  ASSERT_EQ(::uname(&host), 0);
  const auto platform = Vantrel::SystemPlatform::current();
  EXPECT_EQ(ClientKernel::getDefaultKernel(platform).path, appRoot_ / "host-kernel" / host.release);

  // Again with standard input closed: nothing to install, nothing asked.
  const auto second = start({});
  ASSERT_EQ(second.exitStatus, 0) << second.standardError;
  EXPECT_FALSE(mentions(second.standardError, installingLine)) << second.standardError;
  EXPECT_EQ(second.standardOutput, "");

  // A kernel set by the user wins over the host's.
  testsupport::writeFile(scratch_ / "vmlinux", "a kernel of the user's");
  const auto set = container({"system", "kernel", "set", "--binary", (scratch_ / "vmlinux").string()});
  ASSERT_EQ(set.exitStatus, 0) << set.standardError;
  const auto kernel = ClientKernel::getDefaultKernel(platform);
  EXPECT_EQ(kernel.path.parent_path().parent_path(), appRoot_ / "kernels");
  EXPECT_EQ(testsupport::readFile(kernel.path), "a kernel of the user's");
}

TEST_F(FirstRunInstalls, TheCarriedImageIsInstalledAgainWhenNotUnpackedOrStoredInAnotherVersion) {
  REQUIRE_CARRIED_INIT_IMAGE(carried);
  ASSERT_EQ(start({"--disable-kernel-install"}).exitStatus, 0);
  const auto image = stored(carried->reference);
  ASSERT_TRUE(image && unpacked(*image));

  image->deleteSnapshot(VantrelOCI::Platform::current());
  ASSERT_FALSE(unpacked(*image));
  const auto again = start({"--disable-kernel-install"});
  ASSERT_EQ(again.exitStatus, 0) << again.standardError;
  EXPECT_TRUE(mentions(again.standardError, installingLine)) << again.standardError;
  EXPECT_TRUE(unpacked(*image));

  // The same reference holding another image, as an older agent's would.
  testsupport::writeFile(scratch_ / "old-agent", "an older agent");
  const auto old = scratch_ / "old.tar";
  const auto made =
      testsupport::runCommand({INIT_IMAGE_TOOL, "--output", old.string(), "--reference", carried->reference,
                               "--tree", "/sbin/revovid=" + (scratch_ / "old-agent").string()});
  ASSERT_EQ(made.exitStatus, 0) << made.standardError;
  const auto loaded = container({"image", "load", "--input", old.string()});
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.standardError;
  ASSERT_NE(stored(carried->reference)->digest(), carried->digest);

  const auto replaced = start({"--disable-kernel-install"});
  ASSERT_EQ(replaced.exitStatus, 0) << replaced.standardError;
  EXPECT_TRUE(mentions(replaced.standardError, installingLine)) << replaced.standardError;
  const auto current = stored(carried->reference);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->digest(), carried->digest);
  EXPECT_TRUE(unpacked(*current));
}

// The images service trusts the system's certificate bundle only, so the
// platform runs in a mount namespace whose bundle is the registry's own
// certificate: the pull is a real one over TLS to 127.0.0.1.
TEST_F(FirstRunInstalls, AnotherInitImageIsPulledAndAFailedPullIsLoggedAndStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with the registry's certificate";
  NARVO_REQUIRE_PROGRAM("unshare");
  NARVO_REQUIRE_PROGRAM("skopeo");
  NARVO_REQUIRE_BUSYBOX_IMAGE();
  const testsupport::RegistryFixture::Options options;
  NARVO_REQUIRE_REGISTRY(options);
  testsupport::RegistryFixture registry(options);
  const std::string reference = registry.hostAndPort() + "/narvo/init:1";
  testsupport::runExpectingSuccess({"skopeo", "copy", "--dest-tls-verify=false",
                                    "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                    "docker://" + reference});
  writeUserConfig("[vminit]\nimage = \"" + reference + "\"\n");

  const auto pulled =
      testsupport::runCommand({"unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                               registry.certificateFile().string(), CONTAINER_EXECUTABLE, "system", "start",
                               "--timeout", "30", "--disable-kernel-install"});
  ASSERT_EQ(pulled.exitStatus, 0) << pulled.standardError;
  EXPECT_TRUE(mentions(pulled.standardError, installingLine)) << pulled.standardError;
  const auto image = stored(reference);
  ASSERT_TRUE(image) << pulled.standardError;
  EXPECT_TRUE(unpacked(*image));
  // The install's own image is not what was asked for.
  if (const auto carried = CarriedInitImage::read(installRoot_)) {
    EXPECT_FALSE(stored(carried->reference));
  }

  writeUserConfig("[vminit]\nimage = \"" + registry.hostAndPort() + "/narvo/missing:1\"\n");
  const auto failed = start({"--disable-kernel-install"});
  EXPECT_EQ(failed.exitStatus, 0) << failed.standardError;
  EXPECT_TRUE(mentions(failed.standardError, installingLine)) << failed.standardError;
  // Logged with the pull's error as metadata: the registry has no such image.
  EXPECT_TRUE(mentions(failed.standardError, "failed to install base container filesystem: [\"error\": "))
      << failed.standardError;
  EXPECT_TRUE(mentions(failed.standardError, "404")) << failed.standardError;
}

class KernelPrompt : public FirstRunInstalls {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("tar");
    NARVO_REQUIRE_PROGRAM("sha256sum");
    NARVO_REQUIRE_PROGRAM("python3");
    fs::create_directories(served_);
    fs::create_directories(scratch_ / "tree" / "opt" / "k");
    testsupport::writeFile(scratch_ / "tree" / "opt" / "k" / "vmlinux", "the recommended kernel");
    testsupport::runExpectingSuccess(
        {"tar", "-cf", (served_ / "k.tar").string(), "-C", (scratch_ / "tree").string(), "opt"});
    const auto sum = testsupport::runExpectingSuccess({"sha256sum", (served_ / "k.tar").string()});
    const int port = testsupport::freeLocalPort();
    http_.emplace(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port), "--bind",
                                           "127.0.0.1", "--directory", served_.string()},
                  scratch_ / "http.log");
    ASSERT_TRUE(testsupport::waitForLocalPort(port, *http_, testsupport::peerStartLimit)) << http_->log();
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/k.tar";
    writeUserConfig("[kernel]\nurl = \"" + url_ +
                    "\"\nbinaryPath = \"opt/k/vmlinux\"\ndigest = \"sha256:" + sum.substr(0, 64) + "\"\n");
  }

  // The default kernel's content; none when the server names none.
  static std::optional<std::string> kernel() {
    try {
      return testsupport::readFile(ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current()).path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Takes the installed kernel's file away: the server then fails the
  // request for the default, which is the install path again.
  static void loseKernel() {
    try {
      fs::remove(ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current()).path);
    } catch (const VantrelError&) {
    }
  }

  std::string prompt() const { return "Install the recommended default kernel from [" + url_ + "]? [Y/n]: "; }

  // The server answers for installed kernels only.
  testsupport::ScopedEnvironmentVariable noHostKernel_{"CONTAINER_NO_HOST_KERNEL", "1"};
  fs::path served_ = scratch_ / "served";
  std::optional<testsupport::BackgroundProcess> http_;
  std::string url_;
};

TEST_F(KernelPrompt, AnswersAndAClosedInput) {
  const auto closed = start({});
  EXPECT_NE(closed.exitStatus, 0);
  EXPECT_EQ(closed.standardOutput, prompt());
  EXPECT_TRUE(mentions(closed.standardError, "No default kernel configured.")) << closed.standardError;
  EXPECT_TRUE(mentions(closed.standardError, "failed to read user input")) << closed.standardError;
  EXPECT_FALSE(kernel());

  const std::string hint =
      "Please use the `container system kernel set --recommended` command to configure the default kernel";
  // A line longer than any answer is read to its end and refused.
  for (const std::string& refusal :
       {std::string("yes\n"), std::string("n\n"), std::string(100000, 'y') + "\n"}) {
    const auto refused = start({}, refusal);
    EXPECT_EQ(refused.exitStatus, 0) << refused.standardError;
    EXPECT_EQ(refused.standardOutput, prompt());
    EXPECT_TRUE(mentions(refused.standardError, hint)) << refusal.substr(0, 10) << refused.standardError;
    EXPECT_FALSE(kernel()) << refusal.substr(0, 10);
  }
  for (const char* consent : {"y\n", "Y\n", "\n"}) {
    const auto installed = start({}, consent);
    EXPECT_EQ(installed.exitStatus, 0) << installed.standardError;
    EXPECT_EQ(installed.standardOutput, prompt());
    EXPECT_TRUE(mentions(installed.standardError, "Installing kernel...")) << installed.standardError;
    EXPECT_EQ(kernel(), "the recommended kernel") << consent;
    // With a kernel there, nothing is asked.
    const auto quiet = start({});
    EXPECT_EQ(quiet.exitStatus, 0) << quiet.standardError;
    EXPECT_EQ(quiet.standardOutput, "");
    loseKernel();
  }
}

TEST_F(KernelPrompt, FlagsAnswerWithoutReadingAndTheLastOneCounts) {
  const struct {
    std::vector<std::string> flags;
    bool installs;
  } cases[] = {
      {{"--disable-kernel-install"}, false},
      {{"--enable-kernel-install"}, true},
      {{"--disable-kernel-install", "--enable-kernel-install"}, true},
      {{"--enable-kernel-install", "--disable-kernel-install"}, false},
  };
  for (const auto& [flags, installs] : cases) {
    // Standard input is closed: reading it would fail the start.
    const auto result = start(flags);
    EXPECT_EQ(result.exitStatus, 0) << flags.back() << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_FALSE(mentions(result.standardError, "No default kernel configured.")) << result.standardError;
    EXPECT_EQ(kernel().has_value(), installs) << flags.front() << " " << flags.back();
    loseKernel();
  }
}

}  // namespace
