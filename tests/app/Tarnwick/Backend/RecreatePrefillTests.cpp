// The run form's prefill of a recreated container, with the image's own
// entrypoint, command and environment read from the real platform's images
// service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageTesting.h"
#include "PlatformFixture.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Tarnwick/Backend/RecreatePrefill.h"
#include "Tarnwick/Backend/SystemController.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"

using ContainerService::RecreatePrefill;
using ContainerService::RecreateSource;
using Strings = std::vector<std::string>;

namespace {

// Starts the real platform with one recorded image and checks what recreatePrefill leaves of a
// container's command and environment. SetUp writes the image and the configuration before the
// start, since the platform reads its store then. The tests build RecreateSource values with
// container() and compare the prefill, which drops what the image itself supplies. No container is
// run.
class Prefill : public testsupport::PlatformFixture {
 protected:
  void SetUp() override {
    // The image is recorded for the host's architecture, so the platform_ set below selects its
    // manifest.
    const std::string arch(ContainerAPIClient::Arch::hostArchitecture().rawValue());
    // An image the platform finds in its store when it starts.
    Vantrel::ImageStore images(appRoot_);
    // The image supplies the entrypoint "/entry --flag", the command "serve" and two variables;
    // the expected values in the tests are what differs from these.
    imagetest::recordImage(images, "narvo.test/app:1", [&](imagetest::ImageBuilder& builder) {
      const auto layer = builder.layer("layer");
      const auto config =
          builder.blob(R"({"architecture":")" + arch +
                           R"(","os":"linux","config":{"Entrypoint":["/entry","--flag"],"Cmd":["serve"],)"
                           R"("Env":["PATH=/bin","MODE=prod"]},"rootfs":{"type":"layers","diff_ids":[")" +
                           layer.digest + R"("]}})",
                       "application/vnd.oci.image.config.v1+json");
      return builder.index({builder.manifest(config, {layer}, VantrelOCI::Platform(arch, "linux"))});
    });
    // No kernel or init image leaves the machine: neither is served.
    std::filesystem::create_directories(config_ / "container");
    // The addresses point at a local port where nothing is served, so fetching fails at once
    // instead of reaching the network.
    testsupport::writeFile(config_ / "container/config.toml",
                           "[vminit]\nimage = \"127.0.0.1:1/narvo/vminit:none\"\n[kernel]\n"
                           "url = \"http://127.0.0.1:1/kernel.tar.zst\"\ndigest = \"sha256:" +
                               std::string(64, '0') + "\"\n");
    try {
      SystemController::start({PLATFORM_ROOT, ResolvedBinary::Source::bundled, PlatformVersion{1, 3, 1}});
    } catch (const std::exception&) {
      // Only the kernel is missing; the images service answers.
    }
    platform_ = RecreateSource::Platform{"linux", arch};
  }

  void TearDown() override {
    // The services are stopped before the base class cleans up. A failure is recorded without
    // leaving the function, so the cleanup still runs.
    EXPECT_NO_THROW(SystemController::stop());
    PlatformFixture::TearDown();
  }

  // The first word becomes the executable and the rest its arguments, so command must not be
  // empty.
  RecreateSource container(Strings command, Strings environment, std::optional<std::string> image) {
    RecreateSource source;
    source.initProcess = RecreateSource::InitProcess{
        command.front(), Strings(command.begin() + 1, command.end()), environment};
    source.imageReference = std::move(image);
    source.platform = platform_;
    return source;
  }

  RecreateSource::Platform platform_;
};

}  // namespace

TEST_F(Prefill, LeavesOnlyWhatTheUserTyped) {
  const std::string app = "narvo.test/app:1";
  // With the entrypoint removed, "serve" equals the image's command and nothing is left, while "-v
  // run" differs and stays. Variables are compared whole, so MODE=dev is kept against MODE=prod.
  // Another program keeps all its words, yet its MODE=prod is still dropped. Without image data
  // nothing can be told apart, so everything stays.
  struct Case {
    const char* name;
    RecreateSource source;
    RecreatePrefill expected;
  } cases[] = {
      {"the image's own run",
       container({"/entry", "--flag", "serve"}, {"PATH=/bin", "MODE=prod"}, app),
       {{}, {}}},
      {"the user's words after the entrypoint",
       container({"/entry", "--flag", "-v", "run"}, {"PATH=/bin", "MODE=dev", "EXTRA=1"}, app),
       {{"-v", "run"}, {"MODE=dev", "EXTRA=1"}}},
      {"another program",
       container({"/bin/sh", "-c", "true"}, {"MODE=prod"}, app),
       {{"/bin/sh", "-c", "true"}, {}}},
      {"an image the platform does not have",
       container({"/entry", "--flag", "serve"}, {"PATH=/bin"}, "narvo.test/gone:1"),
       {{"/entry", "--flag", "serve"}, {"PATH=/bin"}}},
      {"no image reference",
       container({"/entry", "--flag", "serve"}, {"PATH=/bin"}, std::nullopt),
       {{"/entry", "--flag", "serve"}, {"PATH=/bin"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerService::recreatePrefill(c.source), c.expected) << c.name;

  auto withoutPlatform = container({"/entry", "--flag", "serve"}, {"PATH=/bin"}, app);
  // Without a platform no variant of the image can be selected, so the result is the same as for
  // an unknown image.
  withoutPlatform.platform.reset();
  EXPECT_EQ(ContainerService::recreatePrefill(withoutPlatform),
            (RecreatePrefill{{"/entry", "--flag", "serve"}, {"PATH=/bin"}}));

  // A record without an architecture is taken as the host's.
  auto hostArchitecture = container({"/entry", "--flag", "x"}, {}, app);
  // Just the architecture is cleared; the operating system stays. The image is then found, "/entry
  // --flag" is removed and "x" remains.
  hostArchitecture.platform->architecture.reset();
  EXPECT_EQ(ContainerService::recreatePrefill(hostArchitecture), (RecreatePrefill{{"x"}, {}}));
}
