/*
 * Builds small test VMs and talks to them over sockets. makeGuest joins the fixture's kernel and
 * init image with a configuration and returns the concrete instance type. guestCommand then dials
 * the guest, sends a line with writeText and collects the answer with readFor, while
 * nextWithin30Seconds covers connections that the guest opens. The waits for guest data are
 * bounded, so a silent guest cannot hang a test there.
 */
#include "GuestVM.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vmtests {

Vantrel::Kernel guestKernel(const testsupport::SandboxFixture& fixture, std::vector<std::string> initArgs) {
  return Vantrel::Kernel(
      fixture.kernel(), Vantrel::SystemPlatform::linuxAmd,
      Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, std::move(initArgs)));
}

Vantrel::Mount guestInitFilesystem(const testsupport::SandboxFixture& fixture) {
  return Vantrel::Mount::block("ext4", fixture.initImage().string(), "/", {"ro"});
}

Vantrel::VMConfiguration guestConfiguration(std::map<std::string, std::vector<Vantrel::Mount>> mounts,
                                            std::vector<std::shared_ptr<Vantrel::Interface>> interfaces,
                                            std::optional<std::filesystem::path> bootLog) {
  std::optional<Vantrel::BootLog> log;
  if (bootLog) log = Vantrel::BootLog::file(*bootLog, false);
  // The shift gives the memory size in bytes: 256 << 20 is 268435456.
  return Vantrel::VMConfiguration(1, 256ull << 20, std::move(interfaces), std::move(mounts), log, false);
}

std::shared_ptr<Vantrel::VZVirtualMachineInstance> makeGuest(const testsupport::SandboxFixture& fixture,
                                                             const Vantrel::VMConfiguration& configuration,
                                                             std::vector<std::string> initArgs) {
  Vantrel::VZVirtualMachineManager manager(guestKernel(fixture, std::move(initArgs)),
                                           guestInitFilesystem(fixture), false, false);
  // The cast yields a null pointer if the manager returns another kind of instance.
  return std::dynamic_pointer_cast<Vantrel::VZVirtualMachineInstance>(
      manager.create(Vantrel::StandardVMConfig(configuration)));
}

void writeText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, so the loop continues from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    const auto written = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (written <= 0) return;
    done += std::size_t(written);
  }
}

std::string readFor(int fd, std::chrono::milliseconds limit, std::size_t expected) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.size() < expected) {
    // The time left is worked out anew on each pass, so a guest that trickles bytes cannot stretch
    // the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (::poll(&entry, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    // A read takes up to 4096 bytes whatever was expected, so the result can be longer than
    // expected. Zero means that the peer closed.
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, std::size_t(got));
  }
  return text;
}

std::string guestCommand(Vantrel::VirtualMachineInstance& vm, const std::string& command) {
  auto connection = vm.dial(5001);
  writeText(connection.fileDescriptor(), command + "\n");
  // The largest size_t is never reached, so reading ends when the guest closes the connection or
  // after 30 seconds.
  auto reply = readFor(connection.fileDescriptor(), std::chrono::seconds(30), std::size_t(-1));
  connection.close();
  return reply;
}

std::optional<VantrelOS::FileHandle> nextWithin30Seconds(Vantrel::VsockListener& listener) {
  std::optional<VantrelOS::FileHandle> handle;
  std::jthread reader([&](std::stop_token stop) { handle = listener.next(stop); });
  std::jthread timer([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nothing notifies this condition and its predicate stays false, so the wait ends only at 30
    // seconds or at a stop request. Both lead to stopping the reader, which no longer matters once
    // it has finished.
    never.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    reader.request_stop();
  });
  // The reader writes handle, so it must be joined before handle is read. Stopping the timer
  // afterwards spares a quick success the rest of the 30 seconds.
  reader.join();
  timer.request_stop();
  EXPECT_TRUE(handle) << "no connection on port " << listener.port() << " within 30 seconds";
  return handle;
}

}  // namespace vmtests
