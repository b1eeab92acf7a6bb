/*
 * Exercises the xpc connection calls against a peer process that serves a named socket, and in
 * some tests against raw Unix sockets that carry hand-made bytes. The fixture starts the peer,
 * opens connections and builds requests whose "route" string picks what the peer does. Handlers
 * run on threads other than the test's, so they push replies and events into shared inboxes, and
 * the test thread pops them and checks them there. The usual order is start the peer, connect,
 * send, check, cancel; cancelling, stopping the peer or sending malformed frames then shows which
 * error object reaches the reply handler and which reaches the event handler.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "RecordingLogSink.h"
#include "XPCTestSupport.h"
#include "xpc/Log.h"
#include "xpc/RuntimeDirectory.h"

using namespace xpc;
using namespace std::chrono_literals;

namespace {

// Member order matters: log_ is built from scratch_, so it has to follow it, and peer_ comes after
// both, so it is destroyed before the directory that holds its log.
class XPCConnection : public ::testing::Test {
 protected:
  // emplace destroys a PeerProcess still held before it builds the new one, so a test can call
  // this again to bring the same service name back.
  void startPeer() { peer_.emplace(std::vector<std::string>{XPC_TEST_PEER, "serve", service_}, log_); }

  xpc_connection_t connect(const std::string& name) {
    auto connection = xpc_connection_create_mach_service(name, nullptr, 0);
    // The handler is set before activation, so no event can arrive without one. It captures a copy
    // of the shared inbox and not the fixture, which may already be gone when a late event comes.
    xpc_connection_set_event_handler(connection,
                                     [events = events_](xpc_object_t event) { events->push(event); });
    xpc_connection_activate(connection);
    return connection;
  }

  xpc_object_t request(const char* route) {
    auto message = xpc_dictionary_create_empty();
    xpc_dictionary_set_string(message, "route", route);
    return message;
  }

  // Turns the asynchronous send into a blocking call: the handler pushes into an inbox and this
  // thread pops it. Error objects come back like any reply, so callers compare the result with the
  // XPC_ERROR values. When the pop yields nothing it throws, which fails the running test. The
  // inbox is shared because a late handler may still push after the throw.
  xpc_object_t roundTrip(const xpc_connection_t& connection, const xpc_object_t& message) {
    auto replies = std::make_shared<xpctest::Inbox<xpc_object_t>>();
    xpc_connection_send_message_with_reply(connection, message, nullptr,
                                           [replies](xpc_object_t reply) { replies->push(reply); });
    auto reply = replies->pop();
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
  }

  std::string peerLog() { return testsupport::readFile(log_); }

  xpctest::RuntimeDirectory runtime_;
  testsupport::TemporaryDirectory scratch_;
  std::filesystem::path log_ = scratch_ / "peer.log";
  std::string service_ = "dev.orvend.narvo.test";
  // Optional because some tests need no peer, one wanting a name that nobody serves and another
  // playing the server itself.
  std::optional<xpctest::PeerProcess> peer_;
  // Shared with the handlers, which may run after the test is over.
  std::shared_ptr<xpctest::Inbox<xpc_object_t>> events_ = std::make_shared<xpctest::Inbox<xpc_object_t>>();
};

TEST_F(XPCConnection, RepliesComeBackInAnyOrderToTheirRequests) {
  startPeer();
  auto connection = connect(service_);
  auto arrivals = std::make_shared<xpctest::Inbox<std::int64_t>>();
  // The slow request goes out first, so replies handed back in sending order would give 800 and
  // then 0. The pops below expect 0 first, which holds only if the peer's second answer overtakes
  // the first.
  for (std::int64_t ms : {800, 0}) {
    auto message = request("delay");
    xpc_dictionary_set_int64(message, "ms", ms);
    xpc_connection_send_message_with_reply(connection, message, nullptr, [arrivals, ms](xpc_object_t reply) {
      // Each handler sees the reply to its own request.
      arrivals->push(xpc_dictionary_get_int64(reply, "ms") == ms ? ms : -1);
    });
  }
  EXPECT_EQ(arrivals->pop(), 0);
  EXPECT_EQ(arrivals->pop(), 800);
  xpc_connection_cancel(connection);
}

// A caller that waits for its reply reads the connection itself; whatever
// else arrives meanwhile (a message of the peer, the reply to another
// request) goes to its handler on the connection's queue, never runs on the
// waiting caller's thread.
TEST_F(XPCConnection, SyncSendReadsItsOwnReplyAndHandsTheRestOver) {
  startPeer();
  auto connection = xpc_connection_create_mach_service(service_, nullptr, 0);
  auto notes = std::make_shared<xpctest::Inbox<std::pair<std::thread::id, xpc_object_t>>>();
  // The capture is weak because the connection holds this handler; a strong reference would make
  // the two keep each other alive.
  xpc_connection_set_event_handler(
      connection, [notes, weak = std::weak_ptr<Object>(connection)](xpc_object_t event) {
        // A synchronous send from a handler would wait for ever: it is refused.
        const auto self = weak.lock();
        // Records the thread the handler runs on together with the result of the refused send, so
        // the test thread can check both after popping.
        notes->push({std::this_thread::get_id(),
                     self ? xpc_connection_send_message_with_reply_sync(self, event) : nullptr});
      });
  xpc_connection_activate(connection);

  auto replies = std::make_shared<xpctest::Inbox<std::int64_t>>();
  auto later = request("delay");
  xpc_dictionary_set_int64(later, "ms", 300);
  // This request is still pending when the synchronous calls below start, so its reply can arrive
  // while the caller itself is reading the connection.
  xpc_connection_send_message_with_reply(connection, later, nullptr, [replies](xpc_object_t reply) {
    replies->push(xpc_dictionary_get_int64(reply, "ms"));
  });

  auto reply = xpc_connection_send_message_with_reply_sync(connection, request("notify"));
  ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);
  // The peer sends a message of its own before it answers "notify". That message carries a "note"
  // string and the reply does not, so a null here shows that the caller got the right one of the
  // two.
  EXPECT_EQ(xpc_dictionary_get_string(reply, "note"), nullptr) << "the peer's own message came as the reply";
  auto note = notes->pop();
  ASSERT_TRUE(note);
  EXPECT_NE(note->first, std::this_thread::get_id());
  EXPECT_EQ(note->second, XPC_ERROR_CONNECTION_INVALID());

  // Past its deadline the call gives up; the late reply is dropped and the
  // connection serves the next call and the other request's handler.
  auto slow = request("delay");
  xpc_dictionary_set_int64(slow, "ms", 600);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xpc_connection_send_message_with_reply_sync(connection, slow, start + 100ms), nullptr);
  // The deadline is 100 ms and the reply takes 600 ms, so returning in under 500 ms shows that the
  // call gave up and did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(replies->pop(), 300);
  auto wait = request("delay");
  // 900 ms outlasts what is left of the 600 ms request, so the abandoned reply arrives during this
  // wait. Had it been matched to the wrong call, "ms" would read 600 here.
  xpc_dictionary_set_int64(wait, "ms", 900);
  reply = xpc_connection_send_message_with_reply_sync(connection, wait);
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "ms"), 900)
      << "the reply to the request that timed out came first";

  xpc_connection_cancel(connection);
  auto cancelled = connect(service_);
  xpc_connection_cancel(cancelled);
  EXPECT_EQ(xpc_connection_send_message_with_reply_sync(cancelled, request("echo")),
            XPC_ERROR_CONNECTION_INVALID());
}

// A service that cannot be reached is the caller's to report, in its user's
// terms: the library says nothing about it above the debug level.
TEST_F(XPCConnection, AServiceThatCannotBeReachedIsInvalidAndQuiet) {
  auto sink = std::make_shared<testsupport::RecordingLogSink>();
  // The sink takes info and above, so debug lines about the failed connection do not count against
  // the empty list expected at the end.
  sink->set_level(spdlog::level::info);
  xpc::log().sinks().push_back(sink);
  // The log outlives the test, so the sink is taken out in a destructor, which also runs when
  // roundTrip throws. Otherwise later tests would go on writing into it.
  struct RemoveSink {
    std::shared_ptr<spdlog::sinks::sink> sink;
    ~RemoveSink() { std::erase(xpc::log().sinks(), sink); }
  } removeSink{sink};
  // Nobody listens; the name has no socket path at all.
  for (const std::string name : {"dev.orvend.narvo.nobody-serves-this", "dev.orvend/narvo"}) {
    auto connection = connect(name);
    EXPECT_EQ(roundTrip(connection, request("echo")), XPC_ERROR_CONNECTION_INVALID()) << name;
    EXPECT_EQ(events_->pop(), XPC_ERROR_CONNECTION_INVALID()) << name;
    xpc_connection_cancel(connection);
  }
  EXPECT_EQ(sink->lines(), std::vector<std::string>{});
}

TEST_F(XPCConnection, StoppedServerInterruptsAndAReturningOneIsReachedAgain) {
  startPeer();
  auto connection = connect(service_);
  ASSERT_EQ(xpc_get_type(roundTrip(connection, request("echo"))), XPC_TYPE_DICTIONARY);

  auto replies = std::make_shared<xpctest::Inbox<xpc_object_t>>();
  auto slow = request("delay");
  // A minute is far longer than the test needs, so this request is still unanswered when the peer
  // stops and its handler can only be given an error.
  xpc_dictionary_set_int64(slow, "ms", 60'000);
  xpc_connection_send_message_with_reply(connection, slow, nullptr,
                                         [replies](xpc_object_t reply) { replies->push(reply); });
  // The slow request has surely reached the peer once a later one is answered.
  ASSERT_EQ(xpc_get_type(roundTrip(connection, request("echo"))), XPC_TYPE_DICTIONARY);
  peer_->stop();
  // The loss is reported twice: to the handler of the pending request and to the connection's
  // event handler. It is "interrupted" and not "invalid" because the connection can still be used,
  // as the next send shows.
  EXPECT_EQ(replies->pop(), XPC_ERROR_CONNECTION_INTERRUPTED());
  EXPECT_EQ(events_->pop(), XPC_ERROR_CONNECTION_INTERRUPTED());

  peer_.reset();
  startPeer();
  auto message = request("echo");
  xpc_dictionary_set_string(message, "again", "yes");
  // Sent on the same connection object, with no new create or activate: the send itself has to
  // reach the restarted peer.
  auto reply = roundTrip(connection, message);
  // An error object also answers the dictionary string getter, so a failure prints its
  // description.
  ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY)
      << xpc_dictionary_get_string(reply, XPC_ERROR_KEY_DESCRIPTION);
  EXPECT_STREQ(xpc_dictionary_get_string(reply, "again"), "yes");
  xpc_connection_cancel(connection);
}

TEST_F(XPCConnection, CancelledConnectionFailsSendsAndReportsInvalidOnce) {
  startPeer();
  auto connection = connect(service_);
  xpc_connection_cancel(connection);
  EXPECT_EQ(roundTrip(connection, request("echo")), XPC_ERROR_CONNECTION_INVALID());
  EXPECT_EQ(events_->pop(), XPC_ERROR_CONNECTION_INVALID());
  xpc_connection_cancel(connection);
  // The first pop took the one event that cancelling produces. Waiting another 300 ms without
  // result shows that neither the failed send nor the second cancel adds another.
  EXPECT_FALSE(events_->pop(300ms));
}

TEST_F(XPCConnection, SendRightAfterCancellingAConnectedConnectionFails) {
  startPeer();
  // The cancellation takes effect on the connection's own thread; a send made
  // right after it must still not go out on the connected socket.
  for (int round = 0; round < 50; ++round) {
    auto connection = connect(service_);
    ASSERT_EQ(xpc_get_type(xpc_connection_send_message_with_reply_sync(connection, request("echo"))),
              XPC_TYPE_DICTIONARY);
    xpc_connection_cancel(connection);
    ASSERT_EQ(xpc_connection_send_message_with_reply_sync(connection, request("echo")),
              XPC_ERROR_CONNECTION_INVALID())
        << "round " << round;
  }
}

TEST_F(XPCConnection, DescriptorsTravelBothWays) {
  startPeer();
  auto connection = connect(service_);
  auto file = scratch_ / "content";
  testsupport::writeFile(file, "file content");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto message = request("readfd");
  // xpc_fd_create keeps a duplicate, so the test can close its own descriptor before the message
  // is sent.
  xpc_dictionary_set_value(message, "fd", xpc_fd_create(fd));
  ::close(fd);
  EXPECT_STREQ(xpc_dictionary_get_string(roundTrip(connection, message), "text"), "file content");

  auto make = request("makefd");
  xpc_dictionary_set_string(make, "text", "from the peer");
  // The duplicate belongs to the test, which must close it; it stays open after the temporary
  // reply is gone.
  int received = xpc_dictionary_dup_fd(roundTrip(connection, make), "fd");
  ASSERT_GE(received, 0);
  char buffer[64] = {};
  // "from the peer" is 13 bytes, and the zero-filled buffer supplies the terminator that the
  // string comparison needs.
  EXPECT_EQ(::read(received, buffer, sizeof buffer), 13);
  EXPECT_STREQ(buffer, "from the peer");
  ::close(received);
  xpc_connection_cancel(connection);
}

TEST_F(XPCConnection, BothSidesKnowTheirPeer) {
  startPeer();
  auto connection = connect(service_);
  auto reply = roundTrip(connection, request("whoami"));
  // The peer reports whom it sees at the other end, which must be this process. The two checks on
  // the connection ask the same in the other direction, after a round trip so that a connection
  // exists.
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "pid"), ::getpid());
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "euid"), static_cast<std::int64_t>(::geteuid()));
  EXPECT_EQ(xpc_connection_get_pid(connection), peer_->pid());
  EXPECT_EQ(xpc_connection_get_euid(connection), ::geteuid());
  xpc_connection_cancel(connection);
}

TEST_F(XPCConnection, LargeDataArrivesWhole) {
  startPeer();
  auto connection = connect(service_);
  auto message = request("big");
  const std::size_t size = 10 * 1024 * 1024 + 3;
  xpc_dictionary_set_uint64(message, "size", size);
  auto reply = roundTrip(connection, message);
  std::size_t length = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(xpc_dictionary_get_data(reply, "data", &length));
  // Must stop the test on a mismatch, since the loop below reads size bytes from the buffer.
  ASSERT_EQ(length, size);
  std::size_t wrong = 0;
  // The pattern wraps at 256: byte 36 is 252, byte 37 is 259 - 256 = 3. A lost or shifted piece
  // therefore shows up as a run of differing bytes.
  for (std::size_t i = 0; i < size; ++i) wrong += bytes[i] != static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(wrong, 0u);
  xpc_connection_cancel(connection);
}

// Byte i of the peer's pattern data is i * 7 + seed; the count of bytes
// that differ (so a failure does not print megabytes).
std::size_t patternMismatches(const xpc_object_t& message, std::size_t size, std::uint64_t seed) {
  std::size_t length = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(xpc_dictionary_get_data(message, "data", &length));
  // Missing data or a wrong length returns size + 1, more than the loop could ever count, so it
  // cannot be mistaken for differing bytes.
  if (!bytes || length != size) return size + 1;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < size; ++i) wrong += bytes[i] != static_cast<std::uint8_t>(i * 7 + seed);
  return wrong;
}

// A waiting caller leaves a large frame to the event loop, which reads it
// and hands the reply over; replies the caller keeps are not overwritten by
// the frames that arrive after them.
TEST_F(XPCConnection, LargeFramesReachASyncCallerWholeAndKeptRepliesStayIntact) {
  startPeer();
  auto connection = connect(service_);
  struct Big {
    std::size_t size;
    std::uint64_t seed;
  };
  // Sizes go up and down between 1 byte and 10 MiB, and the seeds differ, so a kept reply whose
  // buffer is reused by a later frame no longer matches its own pattern.
  const Big bigs[] = {{3 * 1024 * 1024 + 5, 1}, {200 * 1024, 2}, {10 * 1024 * 1024, 3}, {1, 4}};
  std::vector<xpc_object_t> kept;
  for (const auto& big : bigs) {
    auto message = request("big");
    xpc_dictionary_set_uint64(message, "size", big.size);
    xpc_dictionary_set_uint64(message, "seed", big.seed);
    kept.push_back(xpc_connection_send_message_with_reply_sync(connection, message));
    ASSERT_EQ(xpc_get_type(kept.back()), XPC_TYPE_DICTIONARY);
  }
  // Compared after the last reply has come in; a check inside the loop above would miss damage
  // done by later frames.
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(patternMismatches(kept[i], bigs[i].size, bigs[i].seed), 0u) << "reply " << i;

  // A large message of the peer's own before a small reply: the message goes
  // to the event handler, the reply to the caller.
  auto notify = request("notify");
  const std::size_t noteSize = 2 * 1024 * 1024;
  xpc_dictionary_set_uint64(notify, "size", noteSize);
  xpc_dictionary_set_uint64(notify, "seed", 9);
  auto reply = xpc_connection_send_message_with_reply_sync(connection, notify);
  ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);
  EXPECT_EQ(xpc_dictionary_get_string(reply, "note"), nullptr) << "the peer's own message came as the reply";
  auto note = events_->pop();
  ASSERT_TRUE(note);
  EXPECT_STREQ(xpc_dictionary_get_string(*note, "note"), "before the reply");
  EXPECT_EQ(patternMismatches(*note, noteSize, 9), 0u);
  xpc_connection_cancel(connection);
}

TEST_F(XPCConnection, EndpointFromAReplyReachesTheAnonymousListener) {
  startPeer();
  auto connection = connect(service_);
  auto endpoint = xpc_dictionary_get_value(roundTrip(connection, request("endpoint")), "endpoint");
  ASSERT_EQ(xpc_get_type(endpoint), XPC_TYPE_ENDPOINT);
  auto direct = xpc_connection_create_from_endpoint(endpoint);
  // A handler is set before activation here too, though this test has no use for the events.
  xpc_connection_set_event_handler(direct, [](xpc_object_t) {});
  xpc_connection_activate(direct);
  auto message = request("echo");
  xpc_dictionary_set_int64(message, "n", 17);
  EXPECT_EQ(xpc_dictionary_get_int64(roundTrip(direct, message), "n"), 17);
  xpc_connection_cancel(direct);
  xpc_connection_cancel(connection);
}

// Connects without the library, so that a test can write arbitrary bytes. The caller owns the
// descriptor; a failed socket() also ends in -1, because connect() then fails on it.
int rawConnect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Relies on the path coming from serviceSocketPath, which throws for names whose path would not
  // fit sun_path.
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(XPCConnection, ServerDropsAPeerSendingBadFramesAndServesOthers) {
  startPeer();
  const auto path = serviceSocketPath(service_, false);
  // The first four bytes are the length, lowest byte first, of what follows: 13 and 18 match the
  // bytes after them, so those two frames are complete and fail on their content. The first claims
  // 0x7fffffff bytes and has to be refused on the length alone.
  const std::vector<std::vector<std::uint8_t>> badFrames = {
      {0xff, 0xff, 0xff, 0x7f},                                              // oversized
      {13, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                  // unknown kind
      {18, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0},  // unknown tag
  };
  for (const auto& bad : badFrames) {
    // Tries once, without retrying, so the service must already be listening when startPeer
    // returns.
    int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    char byte;
    // Blocks until the server closes its end, which read() reports as 0.
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the server closes the connection";
    ::close(fd);
  }
  auto connection = connect(service_);
  EXPECT_EQ(xpc_get_type(roundTrip(connection, request("echo"))), XPC_TYPE_DICTIONARY);
  EXPECT_NE(peerLog().find("malformed frame"), std::string::npos) << peerLog();
  xpc_connection_cancel(connection);
}

// Counts the entries of the process's fd directory in /proc. The process must still be running, or
// the iterator throws.
std::size_t openDescriptors(pid_t pid) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                    std::filesystem::directory_iterator()));
}

// Frames that declare no descriptors and come with a hundred each: the server
// closes them at once and drops the peer, instead of holding them while the
// peer stays connected.
TEST_F(XPCConnection, ServerClosesDescriptorsNoFrameDeclares) {
  startPeer();
  // Counted once the peer has answered a request, so that it is settled.
  auto connection = connect(service_);
  ASSERT_EQ(xpc_get_type(roundTrip(connection, request("echo"))), XPC_TYPE_DICTIONARY);
  // The library connection is already included, the raw one below is not. The count returns to
  // this value only when the raw socket and every descriptor sent over it are closed.
  const std::size_t before = openDescriptors(peer_->pid());
  const int fd = rawConnect(serviceSocketPath(service_, false));
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> frame = {18, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  std::vector<int> descriptors;
  for (int i = 0; i < 100; ++i) descriptors.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Up to 500 descriptors go out. The server may hang up after the first frame, so a failing send
  // ends the loop and is no error.
  for (int round = 0; round < 5; ++round)
    if (testsupport::sendWithDescriptors(fd, frame, descriptors) < 0) break;  // dropped already
  // Descriptors in flight are duplicates, so closing these does not close what the server
  // received.
  for (int d : descriptors) ::close(d);

  pollfd closed{fd, POLLIN, 0};
  // Polling with a limit makes a server that keeps the connection fail the test, where a plain
  // read() would hang.
  ASSERT_EQ(::poll(&closed, 1, 20'000), 1) << "the server keeps the connection";
  char byte;
  // Accepts -1 as well as 0: on Linux, closing a Unix socket with unread data makes the other
  // end's read fail with a reset.
  EXPECT_LE(::read(fd, &byte, 1), 0) << "the server closes the connection";
  // The client is still there; the server holds what it held before.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       openDescriptors(peer_->pid()) > before && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openDescriptors(peer_->pid()), before);
  EXPECT_NE(peerLog().find("descriptors beyond what the frame declares"), std::string::npos) << peerLog();
  ::close(fd);
  xpc_connection_cancel(connection);
}

TEST_F(XPCConnection, ClientDropsAServerSendingBadFrames) {
  const auto path = serviceSocketPath("dev.orvend.narvo.bad-server", true);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the client starts means its connect succeeds even if the thread has not
  // reached accept() yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    if (::read(fd, buffer, sizeof buffer) > 0) {
      const std::uint8_t oversized[] = {0xff, 0xff, 0xff, 0xff};
      if (::write(fd, oversized, sizeof oversized) < 0) std::perror("write");
    }
    char byte;
    // Holds the socket open until the client closes its end, so the interruption seen by the
    // client comes from the bad length and not from the server hanging up.
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
  });
  auto connection = connect("dev.orvend.narvo.bad-server");
  // EXPECT and not ASSERT: returning before join() would destroy a joinable thread, which
  // terminates the program.
  EXPECT_EQ(roundTrip(connection, request("echo")), XPC_ERROR_CONNECTION_INTERRUPTED());
  xpc_connection_cancel(connection);
  // Returns once the thread's read loop has ended, which needs the client's end closed; hence the
  // cancel before it.
  server.join();
  ::close(listener);
}

}  // namespace
