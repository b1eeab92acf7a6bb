/*
 * Boots one guest, has it name its own pid and stops it, as a short check that sandboxes work on
 * this host at all.
 */
#include <gtest/gtest.h>

#include "SandboxHelpers.h"

using namespace sandboxtests;

TEST(SandboxSmoke, BootsAndStops) {
  NARVO_REQUIRE_SANDBOXES();
  testsupport::SandboxFixture fixture;
  VantrelOS::SerialQueue queue("test");
  const auto bootLog = fixture.root() / "boot.log";
  {
    sandbox::VZVirtualMachine vm(guestConfiguration(fixture, bootLog), queue);
    auto error = await(queue, [&](auto done) { vm.start(done); });
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
    }
    waitForGuest(vm, queue);
    EXPECT_EQ(guestCommand(vm, queue, "pid"), "1");
    EXPECT_FALSE(await(queue, [&](auto done) { vm.stop(done); }));
  }
  // The inner scope has already destroyed the machine, so even its own directory must be gone.
  EXPECT_EQ(fixture.leftovers(), std::vector<std::string>{});
  std::cout << testsupport::readFile(bootLog);
}
