// `container image pull` of an image of about 200 MB (one layer of four
// files of incompressible bytes) from a plain-HTTP registry on 127.0.0.1,
// timed as a user sees it: the whole command, from start to exit, fetch and
// unpack included. Against `skopeo copy docker://... oci:...` of the same
// image. The runs alternate; each image is deleted (and each layout removed)
// between runs, outside the timing. Prints the medians and their ratio, the
// command's over skopeo's: at most 1.0 means the command is no slower.
//
// The images service looks registry logins up in the keychain, so run it on
// a private keyring (the runs default to 5):
//   sh tests/runtime/VantrelOS/Keychain/run-with-keyring.sh
//      build/bench/ContainerCommands/ImagePullCommandBenchmark [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CommandEnvironment.h"
#include "CommandTiming.h"
#include "RegistryFixture.h"
#include "TestImages.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::expectSuccess;
using benchsupport::median;
using benchsupport::secondsOf;

constexpr int fileCount = 4;
constexpr std::size_t fileSize = 50 * 1024 * 1024;

std::map<std::string, std::string> incompressibleFiles() {
  std::mt19937_64 random(20261217);
  std::map<std::string, std::string> files;
  for (int i = 0; i < fileCount; ++i) {
    std::string bytes(fileSize, '\0');
    for (std::size_t offset = 0; offset + sizeof(std::uint64_t) <= bytes.size();
         offset += sizeof(std::uint64_t)) {
      const std::uint64_t word = random();
      bytes.replace(offset, sizeof word, reinterpret_cast<const char*>(&word), sizeof word);
    }
    files["data/part" + std::to_string(i)] = std::move(bytes);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::RegistryFixture::Options options;
  options.tls = false;
  if (const auto reason = testsupport::RegistryFixture::unavailableReason(options)) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  if (!testsupport::haveProgram("skopeo") || !testsupport::havePrivateKeyring()) {
    std::fprintf(stderr, "needs skopeo and the private keyring of run-with-keyring.sh\n");
    return 1;
  }

  testsupport::RegistryFixture registry(options);
  const std::string reference = registry.hostAndPort() + "/bench/image:v1";
  {
    testsupport::TemporaryDirectory layout;
    imagesservicetest::PlatformImage image;
    image.files = incompressibleFiles();
    imagesservicetest::writeImage(layout.path(), "v1", {image});
    commandtest::seed(layout.path(), "v1", reference);
  }
  commandtest::CommandEnvironment platform({.registryDomain = registry.hostAndPort()});

  std::vector<double> command;
  std::vector<double> skopeo;
  for (int run = 0; run < runs; ++run) {
    testsupport::CommandResult pulled;
    command.push_back(secondsOf([&] {
      pulled = platform.container({"image", "pull", reference, "--scheme", "http", "--progress", "none"});
    }));
    expectSuccess(pulled, "container image pull");
    expectSuccess(platform.container({"image", "delete", reference}), "container image delete");

    testsupport::TemporaryDirectory target;
    testsupport::CommandResult copied;
    skopeo.push_back(secondsOf([&] {
      copied =
          testsupport::runCommand({"skopeo", "copy", "--quiet", "--src-tls-verify=false",
                                   "docker://" + reference, "oci:" + (target / "layout").string() + ":v1"});
    }));
    expectSuccess(copied, "skopeo copy");
    std::printf("run %d: container image pull %.3f s, skopeo copy %.3f s\n", run + 1, command.back(),
                skopeo.back());
  }
  const double ours = median(command);
  const double theirs = median(skopeo);
  std::printf(
      "median of %d runs, %d x %zu MiB: container image pull %.3f s, skopeo copy %.3f s, ratio %.3f\n", runs,
      fileCount, fileSize >> 20, ours, theirs, ours / theirs);
  return 0;
}
