// Kernels installed from files and archives, kept under the application
// root and recorded as each platform's default.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"
#include "apiserver/KernelService.h"

using apiserver::KernelService;
using Vantrel::SystemPlatform;
namespace fs = std::filesystem;

namespace {

// Kernels go in through install or installFromArchive and are read back through defaultKernel,
// with the file's path and content checked on disk under the application root. Sources and
// archives live in a second temporary directory, so whatever appears under the root was put there
// by the service or by the test itself. A test that needs a restart makes another service over the
// same root. Refusals are checked by error code, and where the wording matters to the user, by the
// exact message.
class KernelServiceTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory appRoot_;
  testsupport::TemporaryDirectory files_;

  // Without the host's kernel as a default, so that "no default" can be seen
  // on every platform.
  KernelService service(bool answerHostKernel = false) {
    return KernelService(appRoot_.path(), ContainerLog::Logger("kernel-test"), {}, answerHostKernel);
  }

  // The parent directories are made first, so "one/vmlinux" and "three/vmlinux" can be two sources
  // with the same file name, which is the name a kernel is installed under.
  fs::path file(const std::string& relative, const std::string& content) {
    const auto path = files_ / relative;
    fs::create_directories(path.parent_path());
    testsupport::writeFile(path, content);
    return path;
  }

  // An archive of the files below `files_/<directory>`, members named "./...".
  fs::path archive(const std::string& name, const std::string& directory,
                   const std::vector<std::string>& flags = {}) {
    std::vector<std::string> command{"tar"};
    // The flags go before "-cf", because that option takes the next argument as the archive's
    // path: {"-z"} gives "tar -z -cf <archive> -C <directory> .".
    command.insert(command.end(), flags.begin(), flags.end());
    for (std::string argument : {std::string("-cf"), (files_ / name).string(), std::string("-C"),
                                 (files_ / directory).string(), std::string(".")})
      command.push_back(argument);
    // A failed tar is only recorded here, since gtest's ASSERT macros cannot be used in a function
    // that returns a value; the test goes on with the path.
    EXPECT_EQ(testsupport::runCommand(command).exitStatus, 0);
    return files_ / name;
  }

  // The digest is worked out here from the file's bytes, not asked of the service, so it can serve
  // both as the expected digest and as part of an expected message.
  static std::string digestOf(const fs::path& path) {
    return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(testsupport::readFile(path))).description();
  }
};

TEST_F(KernelServiceTest, AFileBecomesTheDefaultOfItsPlatformAndStays) {
  auto kernels = service();
  // Without an install and with the host's kernel turned off, the lookup throws; it does not
  // return an empty kernel.
  EXPECT_TRUE(testsupport::thrownBy<VantrelError>([&] {
                kernels.defaultKernel(SystemPlatform::linuxArm);
              }).isCode(VantrelError::Code::notFound));
  kernels.install(file("vmlinux", "arm kernel"), SystemPlatform::linuxArm, false);
  kernels.install(file("amd/vmlinux", "amd kernel"), SystemPlatform::linuxAmd, false);

  // Read back by a service made anew over the same root: nothing is kept in memory only.
  auto restarted = service();
  const auto arm = restarted.defaultKernel(SystemPlatform::linuxArm);
  // Only the source's file name is kept. Its directory is replaced by the platform's own, so
  // "amd/vmlinux" and "vmlinux" do not collide.
  EXPECT_EQ(arm.path, appRoot_ / "kernels" / "linux-arm64" / "vmlinux");
  EXPECT_EQ(arm.platform, SystemPlatform::linuxArm);
  EXPECT_EQ(testsupport::readFile(arm.path), "arm kernel");
  // The same name on two platforms is two kernels.
  EXPECT_EQ(testsupport::readFile(restarted.defaultKernel(SystemPlatform::linuxAmd).path), "amd kernel");

  // A path with nothing at it and a path that is a directory are told apart by their codes:
  // notFound here, invalidArgument below.
  const auto missing = testsupport::thrownBy<VantrelError>(
      [&] { restarted.install(files_ / "nothing", SystemPlatform::linuxArm, false); });
  EXPECT_TRUE(missing.isCode(VantrelError::Code::notFound)) << missing.description();
  const auto directory = testsupport::thrownBy<VantrelError>(
      [&] { restarted.install(files_.path(), SystemPlatform::linuxArm, false); });
  EXPECT_TRUE(directory.isCode(VantrelError::Code::invalidArgument)) << directory.description();
}

TEST_F(KernelServiceTest, AnotherKernelOfTheSameNameNeedsForce) {
  auto kernels = service();
  kernels.install(file("one/vmlinux", "first"), SystemPlatform::linuxArm, false);
  // The same content again is no conflict.
  EXPECT_NO_THROW(kernels.install(file("two/vmlinux", "first"), SystemPlatform::linuxArm, false));
  const auto refused = testsupport::thrownBy<VantrelError>(
      [&] { kernels.install(file("three/vmlinux", "second"), SystemPlatform::linuxArm, false); });
  EXPECT_TRUE(refused.isCode(VantrelError::Code::exists));
  EXPECT_EQ(refused.message, "kernel vmlinux already exists for linux-arm64; use --force to replace it");
  // The refused install must leave the earlier kernel in place, both as the default and in
  // content.
  EXPECT_EQ(testsupport::readFile(kernels.defaultKernel(SystemPlatform::linuxArm).path), "first");
  // This is the same source that was just refused, so force is the only difference between the two
  // calls.
  kernels.install(files_ / "three" / "vmlinux", SystemPlatform::linuxArm, true);
  EXPECT_EQ(testsupport::readFile(kernels.defaultKernel(SystemPlatform::linuxArm).path), "second");
  // Nothing of the installs is left beside the kernels.
  EXPECT_EQ(testsupport::namesIn(appRoot_ / "kernels" / "linux-arm64"),
            (std::vector<std::string>{"entity.json", "vmlinux"}));
}

TEST_F(KernelServiceTest, ArchiveMembersWithTheirDigestChecked) {
  NARVO_REQUIRE_PROGRAM("tar");
  file("tree/opt/kata/vmlinux-6", "kernel from tar");
  // The directory has to exist before the archives are made: it becomes the member that is found
  // but is not a regular file.
  fs::create_directories(files_ / "tree" / "opt" / "kata" / "dir");
  // The archives are written beside "tree", not inside it, so tar does not meet its own output
  // while packing.
  const auto plain = archive("k.tar", "tree");
  const auto compressed = archive("k.tar.gz", "tree", {"-z"});
  auto kernels = service();

  // The member is stored as "./opt/kata/vmlinux-6" but asked for without the "./"; the next
  // install asks with a leading "/". Both spellings must find it.
  kernels.installFromArchive(plain, "opt/kata/vmlinux-6", digestOf(plain), SystemPlatform::linuxArm, false);
  EXPECT_EQ(testsupport::readFile(kernels.defaultKernel(SystemPlatform::linuxArm).path), "kernel from tar");
  kernels.installFromArchive(compressed, "/opt/kata/vmlinux-6", std::nullopt, SystemPlatform::linuxAmd,
                             false);
  // The kernel takes the last part of the member's path as its name, not the archive's name.
  EXPECT_EQ(kernels.defaultKernel(SystemPlatform::linuxAmd).path.filename(), "vmlinux-6");

  // This is a well-formed digest, so the first case fails on the comparison and not on parsing.
  // The "md5:00" check at the end covers a digest that is not accepted at all.
  const std::string wrong = "sha256:" + std::string(64, '0');
  struct Case {
    std::string member;
    std::optional<std::string> digest;
    VantrelError::Code code;
    std::string message;
  } cases[] = {
      {"opt/kata/vmlinux-6", wrong, VantrelError::Code::invalidArgument,
       "kernel archive " + plain.string() + " has digest " + digestOf(plain) + ", expected " + wrong},
      {"opt/kata/missing", std::nullopt, VantrelError::Code::notFound,
       "kernel file opt/kata/missing not found in the archive"},
      {"opt/kata/dir", std::nullopt, VantrelError::Code::invalidArgument,
       "kernel file opt/kata/dir in the archive is not a regular file"},
  };
  for (const auto& [member, digest, code, message] : cases) {
    // Force is on in each case, so the kernel already installed for this platform cannot be the
    // reason for the refusal.
    const auto error = testsupport::thrownBy<VantrelError>(
        [&] { kernels.installFromArchive(plain, member, digest, SystemPlatform::linuxArm, true); });
    EXPECT_TRUE(error.isCode(code)) << error.description();
    EXPECT_EQ(error.message, message);
  }
  EXPECT_THROW(
      kernels.installFromArchive(plain, "opt/kata/vmlinux-6", "md5:00", SystemPlatform::linuxArm, true),
      VantrelError);
}

TEST_F(KernelServiceTest, WhatAnInterruptedInstallLeftIsRemovedAtStart) {
  const auto platformDirectory = appRoot_ / "kernels" / "linux-arm64";
  fs::create_directories(platformDirectory);
  testsupport::writeFile(platformDirectory / ".incoming-1234", "half a kernel");
  // A finished kernel stands in the same directory as the partial one, to show that the clean-up
  // picks out the leftover and does not empty the directory.
  testsupport::writeFile(platformDirectory / "vmlinux", "installed");
  // Constructing the service is what cleans up, so the returned value is not needed.
  service();
  EXPECT_EQ(testsupport::namesIn(platformDirectory), std::vector<std::string>{"vmlinux"});
}

}  // namespace

namespace {

TEST_F(KernelServiceTest, TheHostPlatformHasTheRunningKernelUntilOneIsInstalled) {
  struct utsname host {};
  ASSERT_EQ(::uname(&host), 0);
  const auto current = SystemPlatform::current();
  // The test runs on either platform, so the one that must have no default is chosen as the
  // opposite of the current one.
  const auto other =
      current == SystemPlatform::linuxAmd ? SystemPlatform::linuxArm : SystemPlatform::linuxAmd;

  auto kernels = service(true);
  const auto running = kernels.defaultKernel(current);
  // The host's kernel is kept outside "kernels", in a file named after the release that uname
  // reports.
  EXPECT_EQ(running.path, appRoot_ / "host-kernel" / host.release);
  EXPECT_EQ(running.platform, current);
  // The file holds a line of text naming the release, not a kernel image.
  EXPECT_EQ(testsupport::readFile(running.path),
            "the host's running Linux kernel, release " + std::string(host.release) + "\n");
  EXPECT_EQ(running.kernelArgs(), Vantrel::Kernel::CommandLine::kernelDefaults);
  // Only the host's own platform runs on the host's kernel.
  EXPECT_TRUE(testsupport::thrownBy<VantrelError>([&] {
                kernels.defaultKernel(other);
              }).isCode(VantrelError::Code::notFound));
  // Turned off, the host platform has no default either.
  EXPECT_TRUE(testsupport::thrownBy<VantrelError>([&] {
                service(false).defaultKernel(current);
              }).isCode(VantrelError::Code::notFound));

  // An installed kernel wins, also over a restart, and is no file of the host's.
  kernels.install(file("vmlinux", "an installed kernel"), current, false);
  // The new service still answers with the host's kernel when there is nothing else, so getting
  // the installed one shows which takes precedence.
  const auto installed = service(true).defaultKernel(current);
  EXPECT_EQ(installed.path, appRoot_ / "kernels" / KernelService::platformID(current) / "vmlinux");
  EXPECT_EQ(testsupport::readFile(installed.path), "an installed kernel");
}

}  // namespace
