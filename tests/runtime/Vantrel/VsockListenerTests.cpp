/*
 * Offers connections built from socket pairs to a listener, playing the part of the framework, and
 * reads them back as a consumer would. The listener takes its own duplicate of an accepted
 * descriptor, queues it and hands it out through next. Calling finish runs the stop callback,
 * refuses later offers and lets the queue drain before next reports the end. The tests also pin
 * who closes which descriptor.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/VsockListener.h"

using Vantrel::VsockListener;

namespace {

// A framework connection over one end of a socket pair; the other end is the
// guest's.
struct GuestConnection {
  GuestConnection() {
    // The first end belongs to the framework's connection and the second to the guest. Both are
    // closed on exec so that child processes don't keep the stream open.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    connection =
        std::make_shared<sandbox::VZVirtioSocketConnection>(VantrelOS::UniqueDescriptor(ends[0]), 0, 6000);
    guest.reset(ends[1]);
  }
  std::shared_ptr<sandbox::VZVirtioSocketConnection> connection;
  VantrelOS::UniqueDescriptor guest;
};

class VsockListenerTest : public testing::Test {
 protected:
  // Calls the listener's accept method directly, with no running machine. The result tells whether
  // the connection was taken.
  bool offer(VsockListener& listener, GuestConnection& guest) {
    return listener.shouldAcceptNewConnection(vzListener_, guest.connection, *machine_.device());
  }
  sandbox::VZVirtioSocketListener vzListener_;
  // Only for its device, which the framework passes along.
  vmtests::StoppedMachine machine_;
};

// Returns an empty string at the end of the stream and also on a read error. It blocks while the
// peer is open and silent.
std::string readSome(int fd) {
  char buffer[64];
  const auto got = ::read(fd, buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
}

TEST_F(VsockListenerTest, ConnectionsAreBufferedAndDeliveredInArrivalOrder) {
  int stops = 0;
  VsockListener listener(6000, [&](std::uint32_t) { ++stops; });
  EXPECT_EQ(listener.port(), 6000u);
  std::vector<GuestConnection> guests(3);
  for (std::size_t i = 0; i < guests.size(); ++i) {
    EXPECT_TRUE(offer(listener, guests[i]));
    // The listener works on a duplicate, so closing the framework's descriptor doesn't end the
    // stream: the tag written next still arrives.
    EXPECT_EQ(guests[i].connection->fileDescriptor(), -1) << "the framework's connection is closed";
    const std::string tag = std::to_string(i);
    ASSERT_EQ(::write(guests[i].guest.get(), tag.data(), 1), 1);
  }
  for (std::size_t i = 0; i < guests.size(); ++i) {
    auto handle = listener.next();
    ASSERT_TRUE(handle);
    EXPECT_EQ(readSome(handle->fileDescriptor()), std::to_string(i));
    // Releasing the handle leaves the descriptor open: the consumer closes it.
    const int fd = handle->fileDescriptor();
    handle.reset();
    EXPECT_TRUE(testsupport::isOpen(fd));
    ::close(fd);
  }
  // Nothing called finish, so the callback must not have run.
  EXPECT_EQ(stops, 0);
}

TEST_F(VsockListenerTest, FinishingDeliversTheBufferedAndRefusesTheRest) {
  std::vector<std::uint32_t> stopped;
  VsockListener listener(7000, [&](std::uint32_t port) { stopped.push_back(port); });
  GuestConnection early;
  ASSERT_TRUE(offer(listener, early));
  listener.finish();
  // The second call must be harmless: the list below holds the port once.
  listener.finish();
  EXPECT_EQ(stopped, std::vector<std::uint32_t>{7000});

  GuestConnection late;
  EXPECT_FALSE(offer(listener, late));
  // The refused connection's duplicate was closed: the guest sees the end.
  EXPECT_EQ(readSome(late.guest.get()), "");
  EXPECT_EQ(listener.yield(VantrelOS::FileHandle(-1, false)), VsockListener::YieldResult::terminated);

  auto buffered = listener.next();
  ASSERT_TRUE(buffered);
  ::close(buffered->fileDescriptor());
  // After finish an empty queue gives an empty result at once instead of waiting for a connection
  // that can't come.
  EXPECT_FALSE(listener.next());
}

TEST_F(VsockListenerTest, AStopFailureIsReportedOnceAndAWaitingReaderCanBeCancelled) {
  int calls = 0;
  VsockListener listener(8000, [&](std::uint32_t) {
    ++calls;
    throw std::runtime_error("no vsock device to remove");
  });
  // An exception from the callback reaches the first caller of finish. The listener counts as
  // finished all the same, so the next call neither throws nor runs the callback again.
  EXPECT_THROW(listener.finish(), std::runtime_error);
  EXPECT_NO_THROW(listener.finish());
  EXPECT_EQ(calls, 1);

  VsockListener waiting(8001, [](std::uint32_t) {});
  // The outer optional tells whether next returned at all, the inner one holds what it returned.
  std::optional<std::optional<VantrelOS::FileHandle>> result;
  std::jthread reader([&](std::stop_token stop) { result = waiting.next(stop); });
  // The request may arrive before or after the reader starts to wait, and next has to return empty
  // in both cases. Joining before the result is read keeps the two threads from touching it at
  // once.
  reader.request_stop();
  reader.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

}  // namespace
