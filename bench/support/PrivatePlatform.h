// The start-up of the benchmarks that run the whole platform: the checks
// for root and the peer programs, a network namespace of the program's own,
// a registry on 127.0.0.1 holding the busybox image, and the platform's
// folders private to the run. The target defines CONTAINER_EXECUTABLE and
// links NarvoPlatformSupport.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BusyboxImage.h"
#include "CommandTiming.h"
#include "PlatformSupport.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace benchsupport {

// `container` with the arguments, in the folders the environment names.
inline testsupport::CommandResult container(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
  return testsupport::runCommand(arguments);
}

// Ends the run unless it is root, the programs are there and the busybox
// image can be made; then moves it into a network namespace of its own.
inline void requireRootAndPrograms(const std::vector<std::string>& programs) {
  bool present = testsupport::isRoot();
  std::string needs = "needs root";
  for (std::size_t index = 0; index < programs.size(); ++index) {
    present = present && testsupport::haveProgram(programs[index]);
    needs += (index + 1 == programs.size() ? " and " : ", ") + programs[index];
  }
  if (!present) {
    std::fprintf(stderr, "%s\n", needs.c_str());
    std::exit(1);
  }
  if (const auto reason = testsupport::busyboxImageUnavailable()) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    std::exit(1);
  }
  testsupport::enterPrivateNetworkNamespace();
}

// A plain-HTTP registry on 127.0.0.1 holding the busybox image as image().
class BusyboxRegistry {
 public:
  BusyboxRegistry() : registry_(options()), image_(registry_.hostAndPort() + "/bench/busybox:v1") {
    expectSuccess(testsupport::runCommand({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                           "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                           "docker://" + image_}),
                  "skopeo copy");
  }

  const std::string& image() const { return image_; }

 private:
  static testsupport::RegistryFixture::Options options() {
    testsupport::RegistryFixture::Options plain;
    plain.tls = false;
    return plain;
  }

  testsupport::RegistryFixture registry_;
  std::string image_;
};

// The platform's runtime, data and configuration folders, private to the
// run and named in the environment for every command it starts.
struct PlatformFolders {
  PlatformFolders() {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  testsupport::ShortTemporaryDirectory runtime;
  testsupport::TemporaryDirectory data;
  testsupport::TemporaryDirectory config;
};

}  // namespace benchsupport
