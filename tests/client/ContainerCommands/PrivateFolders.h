// Empty folders of the `container` program's own, for the tests that run it:
// what the machine or an earlier run left in a runtime directory, home or
// configuration never decides what it does. With nothing in its runtime
// directory the services are not running.
#pragma once

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace commandtest {

class PrivateFolders {
 private:
  static std::string made(const testsupport::TemporaryDirectory& root, const std::string& name) {
    std::filesystem::create_directory(root.path() / name);
    return (root.path() / name).string();
  }

  testsupport::TemporaryDirectory root_;
  testsupport::ScopedEnvironmentVariable runtime_{"XDG_RUNTIME_DIR", made(root_, "runtime")};
  testsupport::ScopedEnvironmentVariable home_{"HOME", made(root_, "home")};
  testsupport::ScopedEnvironmentVariable config_{"XDG_CONFIG_HOME", made(root_, "config")};
  testsupport::ScopedEnvironmentVariable data_{"XDG_DATA_HOME", made(root_, "data")};
};

}  // namespace commandtest
