// Helpers of the platform-management tests: install trees whose API server
// is a script answering "--version" as told, and private user directories.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RegistryFixture.h"
#include "Tarnwick/Backend/CLIError.h"
#include "TestSupport.h"

namespace backendtest {

// <root>/bin/container-apiserver as an executable shell script with the body.
inline std::filesystem::path scriptedInstall(const std::filesystem::path& root, const std::string& body) {
  std::filesystem::create_directories(root / "bin");
  const auto apiserver = root / "bin" / "container-apiserver";
  testsupport::writeFile(apiserver, "#!/bin/sh\n" + body + "\n");
  ::chmod(apiserver.c_str(), 0755);
  return root;
}

// An API server that reports the version the way ours does.
inline std::string answering(const std::string& version) {
  return "echo 'container-apiserver version " + version + " (build: release, commit: a9a62e2)'";
}

// The user's data, configuration, home and runtime directories, all private
// to the test, and no install root chosen yet.
struct PrivateUser {
  testsupport::TemporaryDirectory home;
  testsupport::ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
  testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (home / "data").string()};
  testsupport::ScopedEnvironmentVariable config{"XDG_CONFIG_HOME", (home / "config").string()};
  testsupport::ScopedEnvironmentVariable runtime{"XDG_RUNTIME_DIR", (home / "runtime").string()};
  testsupport::ScopedEnvironmentVariable temporary{"TMPDIR", (home / "tmp").string()};
  testsupport::ScopedEnvironmentVariable installRoot{"CONTAINER_INSTALL_ROOT", std::nullopt};
  testsupport::ScopedEnvironmentVariable appRoot{"CONTAINER_APP_ROOT", std::nullopt};

  PrivateUser() {
    for (const char* name : {"data", "config", "runtime", "tmp"})
      std::filesystem::create_directories(home / name);
    ::chmod((home / "runtime").c_str(), 0700);
  }
};

// A download host on 127.0.0.1 serving the files put in served(), see
// release_server.py; it stops when the value goes.
class ReleaseHost {
 public:
  ReleaseHost() {
    std::filesystem::create_directories(served());
    server_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{"python3", RELEASE_SERVER_SCRIPT, served().string(),
                                 (scratch_ / "port").string()},
        scratch_ / "server.log");
    port_ = testsupport::waitForPortFile(scratch_ / "port", *server_, testsupport::peerStartLimit);
  }

  std::filesystem::path served() const { return scratch_ / "served"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The paths asked for so far, one a line.
  std::string requests() const {
    return std::filesystem::exists(scratch_ / "requests.log")
               ? testsupport::readFile(scratch_ / "requests.log")
               : "";
  }

 private:
  testsupport::TemporaryDirectory scratch_;
  std::unique_ptr<testsupport::BackgroundProcess> server_;
  int port_ = 0;
};

// The lower-case hexadecimal SHA-256 of a file, as sha256sum reads it.
inline std::string sha256Of(const std::filesystem::path& file) {
  return testsupport::runExpectingSuccess({"sha256sum", file.string()}).substr(0, 64);
}

}  // namespace backendtest
