/*
 * Drives the VM operations against a machine that is never started, so the failure paths run
 * without a guest. Each call takes the machine together with its serial queue. The waiting tests
 * rely on every connection attempt failing, which makes the agent wait run until it times out or
 * is cancelled.
 */
#include <gtest/gtest.h>

#include <thread>

#include "VMTestSupport.h"
#include "Vantrel/VZVirtualMachineOperations.h"
#include "VantrelExtras/CancellationError.h"

namespace ops = Vantrel::VZVirtualMachineOperations;
using vmtests::StoppedMachine;

namespace {

TEST(VMOperationsTest, AMachineWithoutAVsockDevice) {
  // Zero socket devices: the calls must report the missing device themselves, before any framework
  // call needs one.
  StoppedMachine machine(0);
  EXPECT_VANTREL_ERROR(ops::connect(*machine.vm, machine.queue, 1024), invalidArgument, "no vsock device");
  EXPECT_VANTREL_ERROR(
      ops::listen(*machine.vm, machine.queue, 6000, std::make_shared<sandbox::VZVirtioSocketListener>()),
      invalidArgument, "no vsock device");
  EXPECT_VANTREL_ERROR(ops::removeListener(*machine.vm, machine.queue, 6000), invalidArgument,
                       "no vsock device to remove");
}

TEST(VMOperationsTest, LifecycleCallsReportTheFrameworksErrors) {
  StoppedMachine machine;
  EXPECT_THROW(ops::stop(*machine.vm, machine.queue), sandbox::VZError);
  EXPECT_THROW(ops::pause(*machine.vm, machine.queue), sandbox::VZError);
  EXPECT_THROW(ops::resume(*machine.vm, machine.queue), sandbox::VZError);
  EXPECT_THROW(ops::connect(*machine.vm, machine.queue, 1024), sandbox::VZError);
}

TEST(VMOperationsTest, AnAgentThatNeverAnswersTimesOutAfterTwoHundredAndOneAttempts) {
  StoppedMachine machine;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_VANTREL_ERROR(ops::waitForAgent(*machine.vm, machine.queue), timeout,
                       "failed to get a connection to agent socket");
  // 200 pauses of 20 milliseconds come between the attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
}

TEST(VMOperationsTest, CancellingTheWaitEndsItDuringAPause) {
  StoppedMachine machine;
  // Written by the waiter and read after join, which orders the two accesses, so no lock is
  // needed.
  std::exception_ptr outcome;
  std::jthread waiter([&](std::stop_token stop) {
    try {
      ops::waitForAgent(*machine.vm, machine.queue, stop);
    } catch (...) {
      outcome = std::current_exception();
    }
  });
  // Uncancelled, the wait lasts at least 4 seconds, so after 100 milliseconds it is still under
  // way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto cancelled = std::chrono::steady_clock::now();
  waiter.request_stop();
  waiter.join();
  // 2 seconds is half of the full wait, so a wait that ignored the stop request would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), VantrelExtras::CancellationError);
}

}  // namespace
