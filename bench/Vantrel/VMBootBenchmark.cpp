// From a VM configuration to the guest answering on its vsock port, and on to
// a stopped VM with everything released: a sandbox of the test guest made
// through the manager, started (which waits for the guest's agent port), an
// echo on port 5000, then stopped. Run as root:
//   build/bench/Vantrel/VantrelVMBootBenchmark
// The median of the repetitions is the figure.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "SandboxFixture.h"
#include "Vantrel/VZVirtualMachineInstance.h"
#include "Vantrel/VZVirtualMachineManager.h"

namespace {

// Three benchmarks put a VM through the same steps (make, start, one echo, stop) and differ only
// in which stretch of them their own clock covers. main keeps the sandbox fixture on its stack and
// publishes it through this pointer, which makeVM dereferences, so it has to be set before the
// benchmarks run and stay valid until they finish. Once they are done, main asks the fixture for
// leftovers and turns the answer into the exit status.
testsupport::SandboxFixture* fixture = nullptr;

// The manager is a local destroyed on return, so the instance handed back has to work without it.
std::shared_ptr<Vantrel::VirtualMachineInstance> makeVM() {
  Vantrel::VZVirtualMachineManager manager(
      Vantrel::Kernel(fixture->kernel(), Vantrel::SystemPlatform::linuxAmd,
                      Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {})),
      Vantrel::Mount::block("ext4", fixture->initImage().string(), "/", {"ro"}), false, false);
  return manager.create(
      Vantrel::StandardVMConfig(Vantrel::VMConfiguration(1, 256ull << 20, {}, {}, std::nullopt, false)));
}

void echoOnce(Vantrel::VirtualMachineInstance& vm) {
  auto connection = vm.dial(5000);
  char byte = 'x';
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process. A read of 0 bytes, the end of the stream, throws like an error does.
  if (::send(connection.fileDescriptor(), &byte, 1, MSG_NOSIGNAL) != 1 ||
      ::read(connection.fileDescriptor(), &byte, 1) != 1)
    throw std::runtime_error("the guest did not echo");
  connection.close();
}

using Clock = std::chrono::steady_clock;

void configurationToAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = Clock::now();
    auto vm = makeVM();
    vm->start();
    echoOnce(*vm);
    // Taken before the stop below, which therefore stays out of the figure.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    vm->stop();
  }
}

void answerToStopped(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = makeVM();
    vm->start();
    echoOnce(*vm);
    const auto stopping = Clock::now();
    vm->stop();
    // Drops this function's reference inside the timed span, so that whatever it releases counts
    // too.
    vm.reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - stopping).count());
  }
}

void configurationToStopped(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = Clock::now();
    auto vm = makeVM();
    vm->start();
    echoOnce(*vm);
    vm->stop();
    vm.reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

// With one iteration per repetition, each repetition times a single VM, so the library's median is
// over 15 separate samples.
constexpr int repetitions = 15;

BENCHMARK(configurationToAnswer)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(repetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(answerToStopped)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(repetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(configurationToStopped)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(repetitions)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = testsupport::sandboxesUnavailable()) {
    std::cerr << "cannot run: " << *reason << "\n";
    return 1;
  }
  testsupport::enterPrivateNetworkNamespace();
  benchmark::Initialize(&argc, argv);
  testsupport::SandboxFixture sandboxes;
  fixture = &sandboxes;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto left = sandboxes.leftoversAfterWaiting();
  for (const auto& leftover : left) std::cerr << "left behind: " << leftover << "\n";
  // A leftover makes the run fail even when the benchmarks themselves went through.
  return left.empty() ? 0 : 1;
}
