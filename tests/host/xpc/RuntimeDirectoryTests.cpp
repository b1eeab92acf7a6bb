#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "xpc/RuntimeDirectory.h"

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

// The fallback under /tmp is used only when it is this user's private
// directory. The test changes it only when nobody has made it yet.
TEST(XPCRuntimeDirectory, FallbackMustBeAPrivateDirectoryOfThisUser) {
  WithoutRuntimeDirVariable unset;
  const std::filesystem::path fallback = "/tmp/narvo-" + std::to_string(::geteuid());
  if (std::filesystem::exists(std::filesystem::symlink_status(fallback)))
    GTEST_SKIP() << fallback << " is already in use; not touching it";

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
  ::rmdir(fallback.c_str());
}

}  // namespace
