// The init image the platform install carries boots containers: loaded into
// a store from the install's archive, as `system start` loads it, it is the
// container manager's init filesystem, and its agent runs a busybox
// container's process to the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "BusyboxImage.h"
#include "CollectingWriter.h"
#include "SandboxFixture.h"
#include "TestSupport.h"
#include "Vantrel/ContainerManager/ContainerManager.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelArchive/ArchiveReader.h"

namespace {

namespace fs = std::filesystem;

#ifdef INSTALLED_INIT_IMAGE

// Unlike the suite that builds its own init image, this test is compiled only when
// INSTALLED_INIT_IMAGE names an archive.
TEST(InstalledInitImage, BootsAContainerThatRunsToItsEnd) {
  NARVO_REQUIRE_SANDBOXES();
  NARVO_REQUIRE_BUSYBOX_IMAGE();
  // Declared first so that it is destroyed last, after the store, manager and container that use
  // its directories.
  testsupport::SandboxFixture fixture;
  const auto store = std::make_shared<Vantrel::ImageStore>(fixture.root() / "store");
  const auto layout = fixture.root() / "layout";
  ASSERT_TRUE(VantrelArchive::ArchiveReader(fs::path(INSTALLED_INIT_IMAGE)).extractContents(layout).empty());
  const auto loaded = store->load(layout);
  // Exactly one image is expected, because the first one's reference is what the manager is given
  // below.
  ASSERT_EQ(loaded.size(), 1u);
  testsupport::storeBusyboxImage(*store);

  const Vantrel::Kernel kernel(
      fixture.kernel(), Vantrel::SystemPlatform::current(),
      Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {}));
  // The reference comes from the loaded image, so the test does not depend on the name the archive
  // gives it.
  Vantrel::ContainerManager manager(kernel, loaded[0].reference(), store);
  const auto output = std::make_shared<testsupport::CollectingWriter>();
  auto container = manager.create("first", testsupport::busyboxReference, 64ull << 20, std::nullopt, false,
                                  false, {}, [&](Vantrel::LinuxContainer::Configuration& config) {
                                    // The init process itself prints and exits, so waiting for the
                                    // container is waiting for this command, and status 0 with
                                    // "hi" shows that it ran to its end.
                                    config.process.arguments = {"/bin/sh", "-c", "echo hi"};
                                    config.process.stdout = output;
                                  });
  container->create();
  container->start();
  const auto status = container->wait(60);
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(output->text(), "hi\n");
  container->stop();
  // Has to come before the delete, which removes the directory that holds the log.
  if (::testing::Test::HasFailure() && fs::exists(store->path() / "containers" / "first" / "bootlog.log"))
    std::cerr << testsupport::readFile(store->path() / "containers" / "first" / "bootlog.log");
  manager.delete_("first");
  EXPECT_EQ(fixture.leftoversAfterWaiting(), std::vector<std::string>{});
}

#endif

}  // namespace
