// Both halves of the hybrid vsock convention in one process: the guest's
// endpoint on a socket in a temporary directory, the host's dial against it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "vsock/GuestEndpoint.h"
#include "vsock/GuestProcessPort.h"

using namespace std::chrono_literals;
using VantrelOS::UniqueDescriptor;

namespace {

// Dials a guest endpoint over Unix sockets and checks the handshake, the bytes after it and the
// error codes of failures. A host connection names its port in a CONNECT line on the one shared
// socket and is then handed to that port's listener, while a guest connection goes to a socket
// file of its own for each host port. Failures are compared as errno values, with 0 when nothing
// was thrown. send and receive work on raw descriptors, so they serve both ends alike.
int errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

// MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; otherwise SIGPIPE would end
// the whole test program.
void send(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Collects exactly count bytes, however the stream splits them, and never reads past them. It
// returns less when the peer closes, a read fails or 30 seconds pass without data, so the caller's
// comparison fails instead of hanging.
std::string receive(int fd, std::size_t count) {
  std::string text;
  while (text.size() < count) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) != 1) break;
    char buffer[256];
    const auto got = ::read(fd, buffer, std::min(sizeof buffer, count - text.size()));
    if (got <= 0) break;
    text.append(buffer, std::size_t(got));
  }
  return text;
}

class HybridVsockTest : public testing::Test {
 protected:
  std::filesystem::path socket() const { return directory_ / "vsock"; }
  testsupport::TemporaryDirectory directory_;
};

TEST(HybridVsockLines, ParsesOnlyWellFormedLines) {
  EXPECT_EQ(vsock::parseConnectLine("CONNECT 1024"), 1024u);
  // The largest 32-bit port is accepted; one more, in the list below, must be refused and not wrap
  // to 0.
  EXPECT_EQ(vsock::parseConnectLine("CONNECT 4294967295"), 4294967295u);
  EXPECT_EQ(vsock::parseOkLine("OK 1073741824"), 1073741824u);
  for (const char* line : {"CONNECT", "CONNECT ", "CONNECT -1", "CONNECT 4294967296", "CONNECT 12x",
                           "connect 1", "CONNECT  1", "CONNECT 1 "})
    EXPECT_FALSE(vsock::parseConnectLine(line)) << line;
  EXPECT_FALSE(vsock::parseOkLine("OK"));
  EXPECT_FALSE(vsock::parseOkLine("ERR 1"));
  EXPECT_EQ(vsock::hostPortPath("/run/x/vsock", 6000), "/run/x/vsock_6000");
}

TEST_F(HybridVsockTest, HostConnectionsReachTheGuestListenerOfTheirPort) {
  vsock::GuestEndpoint endpoint(socket());
  auto agent = endpoint.listen(1024);
  auto other = endpoint.listen(5000);
  auto connection = vsock::connectToGuest(socket(), 1024, 30s);
  auto accepted = agent->accept();
  ASSERT_TRUE(accepted.valid());
  send(connection.get(), "to guest");
  EXPECT_EQ(receive(accepted.get(), 8), "to guest");
  // Bytes the guest sends at once are the connection's, not the handshake's.
  send(accepted.get(), "to host");
  EXPECT_EQ(receive(connection.get(), 7), "to host");

  auto second = vsock::connectToGuest(socket(), 5000, 30s);
  EXPECT_TRUE(other->accept().valid());
}

TEST_F(HybridVsockTest, GuestBannersRightAfterTheAnswerAreKept) {
  vsock::GuestEndpoint endpoint(socket());
  auto port = endpoint.listen(7);
  // The guest writes as soon as it accepts, so the banner can arrive together with the OK line. A
  // dial that read past that line's end would swallow the banner.
  std::jthread guest([&] {
    auto connection = port->accept();
    send(connection.get(), "banner\n");
  });
  auto connection = vsock::connectToGuest(socket(), 7, 30s);
  EXPECT_EQ(receive(connection.get(), 7), "banner\n");
}

TEST_F(HybridVsockTest, RefusalsTimeoutsAndBadAnswers) {
  // Nothing has made the socket file yet, so the dial fails at once and does not use up its
  // second.
  EXPECT_EQ(errorOf([&] { vsock::connectToGuest(socket(), 1024, 1s); }), ENOENT);
  {
    vsock::GuestEndpoint endpoint(socket());
    endpoint.listen(1);
    EXPECT_EQ(errorOf([&] { vsock::connectToGuest(socket(), 2, 30s); }), ECONNREFUSED);
    endpoint.stopListening(1);
    EXPECT_EQ(errorOf([&] { vsock::connectToGuest(socket(), 1, 30s); }), ECONNREFUSED);
    // The comma keeps the first listener, a temporary, alive until the whole expression ends, so
    // the second call finds port 3 taken.
    EXPECT_EQ(errorOf([&] { endpoint.listen(3), endpoint.listen(3); }), EADDRINUSE);
  }
  EXPECT_FALSE(std::filesystem::exists(socket())) << "the endpoint removes its socket";

  // A peer that never answers, and one that answers something else.
  UniqueDescriptor silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies one byte less than the array holds; the zeroed structure then supplies the terminator.
  std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  // The kernel completes the connect from the listen backlog without any accept, so what times out
  // here is the wait for the answer.
  EXPECT_EQ(errorOf([&] { vsock::connectToGuest(socket(), 1024, 200ms); }), ETIMEDOUT);
  std::jthread liar([&] {
    // The dial that timed out is still first in the backlog. It has to be taken off before the
    // next accept can return the new one.
    UniqueDescriptor timedOut(::accept(silent.get(), nullptr, nullptr));  // the connection that gave up
    UniqueDescriptor peer(::accept(silent.get(), nullptr, nullptr));
    char line[64];
    [[maybe_unused]] auto got = ::read(peer.get(), line, sizeof line);
    send(peer.get(), "NO 1\n");
  });
  EXPECT_EQ(errorOf([&] { vsock::connectToGuest(socket(), 1024, 30s); }), EPROTO);
}

TEST_F(HybridVsockTest, GuestConnectionsGoToTheHostPortsSocket) {
  vsock::GuestEndpoint endpoint(socket());
  // Without a host socket for port 6000 the guest's dial fails as a missing file.
  EXPECT_EQ(errorOf([&] { endpoint.connect(6000); }), ENOENT);
  UniqueDescriptor host(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = vsock::hostPortPath(socket(), 6000);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(host.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(host.get(), 4), 0);
  // Returns before the accept below, which the backlog allows. No port line comes first on this
  // path, since the file name already says the port: the host reads "hello" at once.
  auto connection = endpoint.connect(6000);
  UniqueDescriptor accepted(::accept(host.get(), nullptr, nullptr));
  send(connection.get(), "hello");
  EXPECT_EQ(receive(accepted.get(), 5), "hello");
}

TEST_F(HybridVsockTest, AHostThatNeverSaysItsPortHoldsNobodyElseUp) {
  vsock::GuestEndpoint endpoint(socket());
  auto port = endpoint.listen(1024);
  // Connected, silent: the endpoint keeps serving others meanwhile.
  UniqueDescriptor quiet(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(quiet.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Part of a line with no newline, so the endpoint cannot yet tell the port and has to go on
  // waiting for this peer.
  send(quiet.get(), "CONN");
  auto connection = vsock::connectToGuest(socket(), 1024, 30s);
  EXPECT_TRUE(port->accept().valid());
  // An overlong line is dropped.
  send(quiet.get(), std::string(100, 'x') + "\n");
  // The empty text means that receive met the end of the connection and no answer came before it.
  EXPECT_EQ(receive(quiet.get(), 1), "");
}

}  // namespace

// A guest program other than the endpoint's owner serves its own port; the
// host's connection then reaches that program itself, and a port nobody
// serves stays refused.
TEST_F(HybridVsockTest, HostConnectionsReachAGuestProgramServingThePort) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "a network namespace of its own needs root";
  // The port belongs to the network namespace, so an empty one keeps programs of the host from
  // already holding 8088 or 8089.
  testsupport::inEmptyNetworkNamespace([&] {
    vsock::GuestEndpoint endpoint(socket());
    vsock::GuestProcessListener program(8088);
    // A port has one listener at a time, so the second fails while program still holds it.
    EXPECT_EQ(errorOf([] { vsock::GuestProcessListener again(8088); }), EADDRINUSE);

    auto connection = vsock::connectToGuest(socket(), 8088, 30s);
    auto accepted = program.accept();
    ASSERT_TRUE(accepted.valid());
    send(connection.get(), "build");
    EXPECT_EQ(receive(accepted.get(), 5), "build");
    send(accepted.get(), "done");
    EXPECT_EQ(receive(connection.get(), 4), "done");

    // The endpoint is running but 8089 has neither a listener of its own nor a program, so the
    // host is refused and does not wait.
    EXPECT_EQ(errorOf([&] { vsock::connectToGuest(socket(), 8089, 30s); }), ECONNREFUSED);
  });
}
