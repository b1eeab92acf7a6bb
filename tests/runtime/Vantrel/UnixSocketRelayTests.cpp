// Relayed Unix sockets between the host and a booted test guest: out of the
// guest to its echo port, and into the guest from a host echo server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "GuestVM.h"
#include "RecordingLogSink.h"
#include "VMTestSupport.h"
#include "Vantrel/UnixSocketRelayManager.h"

using namespace vmtests;
using Vantrel::UnixSocketConfiguration;
using namespace std::chrono_literals;

namespace {

// Returns an empty descriptor when the connection fails, so callers check valid() before use. The
// address starts zeroed and the copy stops one byte short of sun_path, which keeps the path
// null-terminated.
VantrelOS::UniqueDescriptor connectTo(const std::filesystem::path& path) {
  VantrelOS::UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

// A Unix socket that answers each connection's first line with "echo <line>".
class HostEchoServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit HostEchoServer(const std::filesystem::path& path) : path_(path) {
    listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_.get(), 8) != 0)
      throw std::runtime_error("cannot listen at " + path.string());
    server_ = std::jthread([this] {
      for (;;) {
        // Connections are served one at a time. The descriptor lives for one pass of the loop, so
        // the client sees its connection close after the reply. A failed accept ends the thread,
        // which is how the destructor stops it.
        VantrelOS::UniqueDescriptor connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;
        std::string line;
        char byte = 0;
        while (::read(connection.get(), &byte, 1) == 1 && byte != '\n') line.push_back(byte);
        writeText(connection.get(), "echo " + line + "\n");
      }
    });
  }
  // The shutdown wakes the thread blocked in accept4; without it the join would wait forever. The
  // file is removed by hand because closing a Unix socket leaves its path behind.
  ~HostEchoServer() {
    ::shutdown(listening_.get(), SHUT_RDWR);
    server_.join();
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
  VantrelOS::UniqueDescriptor listening_;
  std::jthread server_;
};

// Polls every 10 milliseconds for up to 30 seconds, for effects that another thread brings about.
// The condition is tested before the deadline, so one that comes true during the last sleep still
// counts.
template <class Condition>
bool eventually(const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Boots a guest for each test and gives the relays a logger whose lines the tests can wait for.
// The VM is stopped before the base class tears down the fixture it was made from.
class UnixSocketRelayTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    testsupport::SandboxTest::SetUp();
    // Without a fixture there is nothing to boot; vm_ stays null and TearDown passes over it.
    if (!fixture_) return;
    vm_ = makeGuest(*fixture_, guestConfiguration());
    vm_->start();
    sink_ = std::make_shared<testsupport::RecordingLogSink>();
    logger_ = std::make_shared<spdlog::logger>("relay-test", sink_);
    // spdlog drops debug lines by default; this lets them reach the sink.
    logger_->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    if (vm_) {
      vm_->stop();
      vm_.reset();
    }
    testsupport::SandboxTest::TearDown();
  }
  std::shared_ptr<Vantrel::VZVirtualMachineInstance> vm_;
  std::shared_ptr<testsupport::RecordingLogSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(UnixSocketRelayTest, OutOfTheGuestEveryClientGetsItsOwnConnection) {
  const auto path = fixture_->root() / "echo.sock";
  {
    // A stale socket file from an earlier run is replaced.
    VantrelOS::UniqueDescriptor stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Closing a bound socket does not unlink its file, so the path is still taken here and a plain
  // bind to it would fail with "address in use".
  ASSERT_TRUE(std::filesystem::is_socket(path));
  Vantrel::UnixSocketRelayManager manager(vm_, logger_);
  // Source comes first, then destination: out of the guest that is guest path, then host path. The
  // tests into the guest pass them the other way round.
  UnixSocketConfiguration echo("/run/echo.sock", path, std::nullopt,
                               UnixSocketConfiguration::Direction::outOf);
  manager.start(5000, echo);
  // connectTo does not retry, so the listener must be up before the first client.
  sink_->waitForLineStartingWith("listening on host UDS");

  auto first = connectTo(path);
  auto second = connectTo(path);
  ASSERT_TRUE(first.valid() && second.valid());
  // Both clients write before either is read, so bytes sent down the wrong connection would show
  // up as the wrong word.
  writeText(first.get(), "one");
  writeText(second.get(), "two");
  EXPECT_EQ(readFor(first.get(), 30s, 3), "one");
  EXPECT_EQ(readFor(second.get(), 30s, 3), "two");
  auto* relay = manager.relay(echo.id());
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->activeRelayCount(), 2u);

  // Closing one client must bring the count from 2 to 1 without disturbing the other. The pump
  // notices the close in its own time, hence the polling.
  first.reset();
  EXPECT_TRUE(eventually([&] { return relay->activeRelayCount() == 1; }))
      << "the closed connection's pump stayed";
  writeText(second.get(), "still");
  EXPECT_EQ(readFor(second.get(), 30s, 5), "still");

  // A relay is known by its configuration's id, so starting the same configuration twice is
  // refused, and the first relay keeps running.
  EXPECT_VANTREL_ERROR(manager.start(5000, echo), invalidState,
                       "socket relay " + echo.id() + " already started");
  manager.stopAll();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(readFor(second.get(), 30s, 1), "") << "stopping ends the relayed connections";
  // The pointer taken before stopAll is used again here, so the manager has to keep a stopped
  // relay alive. Stopping twice is an error, both on the relay and through the manager.
  EXPECT_VANTREL_ERROR(relay->stop(), invalidState,
                       "failed to stop socket relay: relay has not been started");
  EXPECT_VANTREL_ERROR(manager.stopAll(), invalidState,
                       "failed to stop socket relay: relay has not been started");
}

// The host side accepts a client before the guest is dialled, so connectTo succeeds although port
// 5999 refuses. The refusal then closes the client, ends the whole accept loop and removes the
// socket file.
TEST_F(UnixSocketRelayTest, AGuestThatRefusesTheDialEndsTheLoop) {
  const auto path = fixture_->root() / "nobody.sock";
  Vantrel::UnixSocketRelayManager manager(vm_, logger_);
  UnixSocketConfiguration nobody("/run/nobody.sock", path, std::nullopt,
                                 UnixSocketConfiguration::Direction::outOf);
  manager.start(5999, nobody);
  auto client = connectTo(path);
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(readFor(client.get(), 30s, 1), "");
  sink_->waitForLineStartingWith("failed to relay between vsock 5999 and ");
  sink_->waitForLineStartingWith("failed in unix socket relay loop: ");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
  // The loop ended by itself; stopping still succeeds once.
  manager.stopAll();
}

// The guest dials the vsock port, the relay connects to the host path, and the echo comes back:
// "first" returns as "echo first", to which the guest's command reply adds "ok ".
TEST_F(UnixSocketRelayTest, IntoTheGuestEachConnectionReachesTheHostSocket) {
  const auto path = fixture_->root() / "host-echo.sock";
  HostEchoServer server(path);
  Vantrel::UnixSocketRelayManager manager(vm_, logger_);
  UnixSocketConfiguration into(path, "/run/host.sock", std::filesystem::perms(0660));
  manager.start(7000, into);
  sink_->waitForLineStartingWith("listening on guest vsock");
  EXPECT_EQ(guestCommand(*vm_, "dial 7000 first"), "ok echo first");
  EXPECT_EQ(guestCommand(*vm_, "dial 7000 second"), "ok echo second");
  manager.stopAll();
  // No longer listened on: the guest's connection is refused.
  EXPECT_THAT(guestCommand(*vm_, "dial 7000 third"), testing::StartsWith("error "));
}

// Nothing is bound at the host path, so the relay can take the guest's connection but cannot
// complete it.
TEST_F(UnixSocketRelayTest, IntoTheGuestAHostSocketThatRefusesEndsTheLoop) {
  const auto path = fixture_->root() / "refusing.sock";
  Vantrel::UnixSocketRelayManager manager(vm_, logger_);
  UnixSocketConfiguration into(path, "/run/host.sock");
  manager.start(7001, into);
  // The guest's connection is taken and then closed: nothing answers it.
  EXPECT_EQ(guestCommand(*vm_, "dial 7001 hello"), "ok ");
  sink_->waitForLineStartingWith("failed to setup relay between vsock 7001 and " + path.string() + ": ");
  // The loop ends on its own thread, so the port may accept a little longer; each poll dials again
  // until the guest is refused.
  EXPECT_TRUE(eventually([&] { return guestCommand(*vm_, "dial 7001 again").starts_with("error "); }))
      << "the port is still listened on";
  manager.stopAll();
}

}  // namespace
