#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "xpc/RuntimeDirectory.h"
#include "xpc/ServiceSocket.h"

using namespace xpc;

namespace {

// Runs with XDG_RUNTIME_DIR unset, restoring it afterwards.
class WithoutRuntimeDirVariable {
 public:
  WithoutRuntimeDirVariable() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~WithoutRuntimeDirVariable() {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(XPCRuntimeDirectory, ServiceNamesCannotLeaveTheDirectory) {
  WithoutRuntimeDirVariable restore;
  ::setenv("XDG_RUNTIME_DIR", "/run/example", 1);
  EXPECT_EQ(serviceSocketPath("dev.orvend.narvo.apiserver", false),
            "/run/example/dev.orvend.narvo.apiserver");
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3), std::string(200, 'x')}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(serviceSocketPath(name, false), std::invalid_argument);
  }
}

// Every name whose path fits a socket address can be served and reached, the
// longest included: a container's runtime service is named after its id.
TEST(XPCRuntimeDirectory, TheLongestNameThatFitsIsServedAndReached) {
  testsupport::TemporaryDirectory directory;
  WithoutRuntimeDirVariable restore;
  ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1);
  const std::size_t room = sizeof(sockaddr_un::sun_path) - 1 - directory.path().native().size() - 1;
  const std::string longest(room, 'n');
  const ListeningSocket listening = listenOnService(longest);
  const auto path = serviceSocketPath(longest, false);
  VantrelOS::UniqueDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  // Nothing but the service's socket is left in the directory.
  EXPECT_EQ(testsupport::namesIn(directory.path()), std::vector<std::string>{longest});
  EXPECT_THROW(serviceSocketPath(longest + "n", false), std::invalid_argument);
}

// The fallback under /tmp is used only when it is this user's private
// directory. Programs running beside the test may be using the real one, so
// the test runs again in a mount namespace of its own, with a /tmp of its own.
TEST(XPCRuntimeDirectory, FallbackMustBeAPrivateDirectoryOfThisUser) {
  constexpr const char* inPrivateTmp = "NARVO_TEST_IN_PRIVATE_TMP";
  if (!std::getenv(inPrivateTmp)) {
    NARVO_REQUIRE_ROOT();
    if (!testsupport::haveProgram("unshare")) GTEST_SKIP() << "needs unshare (util-linux)";
    const auto result = testsupport::runCommand(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=1m,mode=1777 tmpfs /tmp && exec env " + std::string(inPrivateTmp) +
             "=1 \"$0\" --gtest_filter=XPCRuntimeDirectory.FallbackMustBeAPrivateDirectoryOfThisUser",
         std::filesystem::read_symlink("/proc/self/exe").string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    return;
  }

  WithoutRuntimeDirVariable unset;
  const std::filesystem::path fallback = "/tmp/narvo-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(fallback.c_str(), 0755), 0);
  EXPECT_THROW(runtimeDirectory(false), std::runtime_error) << "readable by others";
  ASSERT_EQ(::rmdir(fallback.c_str()), 0);

  ASSERT_EQ(::symlink("/tmp", fallback.c_str()), 0);
  EXPECT_THROW(runtimeDirectory(true), std::runtime_error) << "a link planted by someone";
  ASSERT_EQ(::unlink(fallback.c_str()), 0);

  EXPECT_EQ(runtimeDirectory(true), fallback);
  struct stat status {};
  ASSERT_EQ(::lstat(fallback.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

}  // namespace
