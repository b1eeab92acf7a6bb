// Both ends of the progress side channel in one process, over the XPC
// stand-in: what a batch becomes on the way, which events cannot travel,
// and peers that are dropped or refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "../../../../host/xpc/XPCTestSupport.h"
#include "RecordingLogSink.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateClient.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateService.h"
#include "Services/ContainerAPIService/Client/VantrelProgressAdapter.h"
#include "TestSupport.h"
#include "xpc/Wire.h"

using namespace ContainerAPIClient;
using ContainerXPC::XPCMessage;
using Event = TerminalProgress::ProgressUpdateEvent;
using Batches = std::vector<std::vector<Event>>;

namespace {

// The batches a handler received.
class Received {
 public:
  // The returned handler holds a plain pointer to this object, so a Received must outlive every
  // client it is given to. In each test it is declared before the client and is therefore
  // destroyed after it.
  TerminalProgress::ProgressHandler handler() {
    return [this](std::vector<Event> events) {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(events));
    };
  }
  // Hands out a copy taken under the lock, so a comparison can run on it while the handler goes on
  // adding.
  Batches batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  Batches batches_;
};

// What the listening end makes of the batches one service sends.
Batches carried(const Batches& sent) {
  Received received;
  XPCMessage request("imagePull");
  ProgressUpdateClient client(received.handler(), request);
  {
    // The inner scope destroys the sending side before finish() is called, so no batch can be
    // added while the listener is being ended.
    const auto service = ProgressUpdateService::create(request);
    // Throws instead of using ASSERT_TRUE, because the fatal gtest assertions need a function that
    // returns void.
    if (!service) throw std::runtime_error("the request carries no endpoint");
    for (const auto& batch : sent) service->handler(batch);
  }
  // There is no other wait here: the cases rely on finish() returning only when the batches sent
  // before it have reached the handler.
  client.finish();
  return received.batches();
}

class ProgressSideChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<testsupport::RecordingLogSink>();
    log = std::make_shared<spdlog::logger>("progress-test", sink);
  }

  xpctest::RuntimeDirectory runtime;
  std::shared_ptr<testsupport::RecordingLogSink> sink;
  std::shared_ptr<spdlog::logger> log;
};

TEST_F(ProgressSideChannel, BatchesArriveInTheKeysOrderWithWhatTheChannelCannotCarryLeftOut) {
  struct Case {
    const char* name;
    Batches sent;
    // `{{}}` is one batch without events, which differs from no batch at all. Events that cannot
    // travel thus shrink a batch but do not remove it. In the case of addItems(1) and addItems(2)
    // the result is addItems(2), not a sum of 3.
    Batches received;
  } cases[] = {
      {"read in the table's order",
       {{Event::setTotalItems(10), Event::addItems(3)}},
       {{Event::addItems(3), Event::setTotalItems(10)}}},
      {"the later of one kind wins", {{Event::addItems(1), Event::addItems(2)}}, {{Event::addItems(2)}}},
      {"a zero count is no event", {{Event::setItems(0)}}, {{}}},
      {"an empty text is one", {{Event::setDescription("")}}, {{Event::setDescription("")}}},
      {"custom events stay behind, the batch still goes", {{Event::custom("spinner")}}, {{}}},
      {"every kind travels",
       {{Event::setDescription("Pulling"), Event::setSubDescription("layer 1"), Event::setItemsName("blobs"),
         Event::addTasks(1), Event::setTasks(2), Event::addTotalTasks(3), Event::setTotalTasks(4),
         Event::addItems(5), Event::setItems(6), Event::addTotalItems(7), Event::setTotalItems(8),
         Event::addSize(1LL << 40), Event::setSize(-9), Event::addTotalSize(10), Event::setTotalSize(11)}},
       {{Event::setDescription("Pulling"), Event::setSubDescription("layer 1"), Event::setItemsName("blobs"),
         Event::addTasks(1), Event::setTasks(2), Event::addTotalTasks(3), Event::setTotalTasks(4),
         Event::addItems(5), Event::setItems(6), Event::addTotalItems(7), Event::setTotalItems(8),
         Event::addSize(1LL << 40), Event::setSize(-9), Event::addTotalSize(10), Event::setTotalSize(11)}}},
      {"batches keep their order",
       {{Event::addSize(1)}, {Event::addSize(2)}, {Event::addSize(3)}},
       {{Event::addSize(1)}, {Event::addSize(2)}, {Event::addSize(3)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(carried(c.sent), c.received) << c.name;
}

TEST_F(ProgressSideChannel, OnlyARequestWithAHandlerCarriesAnEndpoint) {
  // No client was made for this message, so it has no endpoint and create() answers with null
  // instead of throwing.
  XPCMessage plain("imagePull");
  EXPECT_EQ(plain.endpoint("progressUpdateEndpoint"), nullptr);
  EXPECT_EQ(ProgressUpdateService::create(plain), nullptr);

  Received received;
  XPCMessage request("imagePull");
  // The copy is taken before the client exists, so an endpoint found in it can only have come
  // through the shared dictionary.
  const XPCMessage copy = request;
  ProgressUpdateClient client(received.handler(), request);
  // Copies of the message share its dictionary, so the caller's copy carries it too.
  EXPECT_NE(copy.endpoint("progressUpdateEndpoint"), nullptr);
  // Called twice on purpose: a second finish() must be harmless, and the endpoint must still be
  // there afterwards.
  client.finish();
  client.finish();
  EXPECT_NE(client.endpoint(), nullptr);
  EXPECT_TRUE(received.batches().empty());
}

TEST(VantrelProgressAdapter, MapsRuntimeEventsInOrderInOneCall) {
  using VantrelExtras::ProgressEvent;
  // A missing handler and a present but empty std::function both give nullopt, so a caller has
  // just one "no progress" case to test for.
  EXPECT_EQ(VantrelProgressAdapter::handler(std::nullopt), std::nullopt);
  EXPECT_EQ(VantrelProgressAdapter::handler(TerminalProgress::ProgressHandler{}), std::nullopt);

  Batches batches;
  const auto adapted = VantrelProgressAdapter::handler(TerminalProgress::ProgressHandler(
      [&](std::vector<Event> events) { batches.push_back(std::move(events)); }));
  ASSERT_TRUE(adapted.has_value());
  (*adapted)({ProgressEvent::addItems(5), ProgressEvent::addSize(1024)});
  (*adapted)({ProgressEvent::addTotalItems(2), ProgressEvent::addTotalSize(4096)});
  (*adapted)({});
  // The batches are read without a lock or a wait, so the adapter must call the handler before it
  // returns. Three calls give three batches, the empty one included.
  EXPECT_EQ(batches, (Batches{{Event::addItems(5), Event::addSize(1024)},
                              {Event::addTotalItems(2), Event::addTotalSize(4096)},
                              {}}));
}

// A peer that sends something other than a dictionary is logged and dropped;
// the requesting process goes on and the handler hears nothing of it.
TEST_F(ProgressSideChannel, APeerSendingAnotherTypeIsDroppedNotFatal) {
  Received received;
  XPCMessage request("imageUnpack");
  ProgressUpdateClient client(received.handler(), request, log);

  xpctest::Inbox<xpc::xpc_object_t> peerEvents;
  const auto peer = xpc::xpc_connection_create_from_endpoint(client.endpoint());
  // The handler is set before activation, so the invalidation that follows the drop cannot arrive
  // unheard.
  xpc::xpc_connection_set_event_handler(peer, [&](xpc::xpc_object_t event) { peerEvents.push(event); });
  xpc::xpc_connection_activate(peer);

  // The event is passed to the client by hand, with the test's own end as the peer. Dropping that
  // peer is then visible here as an event on the same connection.
  client.handlePeerEvent(peer, xpc::xpc_int64_create(42));
  sink->waitForLineStartingWith("progress listener: unhandled xpc object type: int64; dropping the peer");
  const auto dropped = peerEvents.pop();
  ASSERT_TRUE(dropped.has_value()) << "the peer was not dropped";
  EXPECT_EQ(*dropped, xpc::XPC_ERROR_CONNECTION_INVALID());
  client.finish();
  EXPECT_TRUE(received.batches().empty());
}

// The bytes of one progress message as the wire carries it.
std::vector<std::uint8_t> frameOf(const xpc::xpc_object_t& dictionary) {
  const auto frame = xpc::encodeFrame(xpc::FrameKind::message, 0, dictionary);
  // The encoded frame lies in separate pieces. Joining them before the fork lets the child send
  // one ready buffer without allocating memory.
  iovec pieces[64];
  const std::size_t count = frame.iovecs(0, pieces, 64);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* start = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    bytes.insert(bytes.end(), start, start + pieces[i].iov_len);
  }
  return bytes;
}

// Connects to the listener behind `endpoint` the way the stand-in does (a
// socket pair, one end handed over the endpoint), as user `uid` when given,
// sends the frame and waits for the listener to close its end. Runs in a
// child process that uses only system calls after the fork; the exit status
// says which step failed.
int sendAsPeer(const xpc::xpc_endpoint_t& endpoint, const std::vector<std::uint8_t>& frame,
               std::optional<uid_t> uid) {
  // Only the number of the descriptor is taken; the endpoint keeps owning it, and the child
  // inherits it through the fork.
  const int connector = std::get<xpc::Object::SharedFd>(endpoint->value)->get();
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Both
    // come before socketpair, because Linux records the credentials of a pair when it is made.
    if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) ::_exit(10);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(11);
    // On a stream socket a descriptor needs at least one byte of ordinary data to travel with,
    // hence this filler.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN is the length without trailing padding, whereas the buffer above is sized with
    // CMSG_SPACE, which includes it.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pair[1], sizeof(int));
    if (::sendmsg(connector, &message, 0) != 1) ::_exit(12);
    ::close(pair[1]);
    // A refused peer may find its connection closed already.
    ::send(pair[0], frame.data(), frame.size(), MSG_NOSIGNAL);
    ::shutdown(pair[0], SHUT_WR);
    // The child has closed its own copy of pair[1], so once the listener closes the one it
    // received, this end reports end of file. The wait is bounded at 20000 milliseconds.
    pollfd closed{pair[0], POLLIN, 0};
    ::poll(&closed, 1, 20000);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gives -1, which cannot be mistaken for one of the exit codes above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProgressSideChannel, APeerOfAnotherUserIsRefusedOneOfOursIsHeard) {
  Received received;
  XPCMessage request("imagePull");
  ProgressUpdateClient client(received.handler(), request, log);
  const auto message = xpc::xpc_dictionary_create_empty();
  xpc::xpc_dictionary_set_int64(message, "progressUpdateAddSize", 512);
  const auto frame = frameOf(message);

  EXPECT_EQ(sendAsPeer(client.endpoint(), frame, std::nullopt), 0);
  if (testsupport::isRoot()) {
    // The child is expected to end with 0 here too: the refusal shows in the log and in the
    // missing batch, not in the exit status.
    EXPECT_EQ(sendAsPeer(client.endpoint(), frame, 65534), 0);
    sink->waitForLineStartingWith("progress listener: refusing a peer of user id 65534");
  }
  client.finish();
  // Both children send the same 512 bytes of progress, so exactly one batch proves that the second
  // peer was not heard.
  EXPECT_EQ(received.batches(), (Batches{{Event::addSize(512)}}));
  // Skipping comes last, so the half about a peer of our own user is still checked without root.
  if (!testsupport::isRoot()) GTEST_SKIP() << "a peer of another user needs root to be made";
}

}  // namespace
