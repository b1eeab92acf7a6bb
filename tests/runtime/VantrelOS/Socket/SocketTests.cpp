/*
 * Checks sockets over real Unix connections in temporary directories, and over vsock where the
 * machine offers it. A socket moves from created to listening or connected, and the tests fix
 * which operation each state allows, which error comes first and what closing does to readers and
 * accept streams. Most of the work happens in one thread, which is possible because a Unix
 * connection waits in the listener's queue until it is accepted. Errors are caught as values and
 * compared whole, text and errno together. One test forks a child to pass a descriptor between
 * processes, and a type with a failing accept drives the error paths of the stream.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "CShim/socket_helpers/socket_helpers.h"
#include "TestSupport.h"
#include "VantrelOS/Socket/Socket.h"
#include "VantrelOS/Socket/UnixType.h"
#include "VantrelOS/Socket/VsockType.h"

using VantrelOS::AcceptStream;
using VantrelOS::Socket;
using VantrelOS::SocketError;
using VantrelOS::UnixType;
using VantrelOS::VsockType;

namespace {

// Gives a view and not a copy, so the text must outlive its use. A temporary, as in bytesOf("x")
// inside a call, lives until the full expression ends, which is long enough.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Makes a single read of at most 256 bytes and returns whatever that read gave, which is enough
// for the short messages here. Errors from the read pass through to the caller.
std::string readSome(Socket& socket) {
  std::vector<std::uint8_t> buffer(256);
  const auto count = socket.read(buffer);
  return std::string(buffer.begin(), buffer.begin() + static_cast<long>(count));
}

// Runs the operation and gives the SocketError it throws.
std::optional<SocketError> socketErrorOf(const std::function<void()>& operation) {
  // Just SocketError is turned into a value; an exception of another type passes on and fails the
  // test.
  try {
    operation();
  } catch (const SocketError& error) {
    return error;
  }
  return std::nullopt;
}

// A listening Unix socket in a fresh directory and a connected pair over it.
struct UnixPair {
  // Members are built from top to bottom and destroyed in reverse, so the directory is there
  // before the path is formed and outlasts the sockets bound inside it.
  testsupport::TemporaryDirectory dir;
  std::string path = (dir / "s").string();
  Socket listener{UnixType(path), true};
  Socket client{UnixType(path), true};
  std::shared_ptr<Socket> server;

  UnixPair() {
    // The order matters: listen creates the socket file that connect needs, and connect returns
    // once the connection is queued, so accept can follow in the same thread without a deadlock.
    listener.listen();
    client.connect();
    server = listener.accept();
  }
};

}  // namespace

TEST(SocketError, Texts) {
  // The number given to withErrno does not show up in the text. Code that wants the system's
  // wording has to add it to the message itself, for which errnoSuffix gives the bracketed form.
  const std::pair<SocketError, std::string> cases[] = {
      {SocketError::invalidOperationOnSocket("read"), "socket: invalid operation on socket 'read'"},
      {SocketError::withErrno("chmod failed (x)", 1), "socket: error chmod failed (x)"},
      {SocketError::closed(), "socket: closed"},
      {SocketError::acceptStreamExists(), "accept stream already exists"},
      {SocketError::missingBaseAddress(), "socket: missing base address"},
      {SocketError::invalidFileDescriptor(), "socket: invalid file descriptor received"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
  // Equality covers the errno as well as the text, so the comparisons in the tests below also
  // check the error number.
  EXPECT_EQ(SocketError::withErrno("a", 1), SocketError::withErrno("a", 1));
  EXPECT_NE(SocketError::withErrno("a", 1), SocketError::withErrno("a", 2));
  EXPECT_EQ(SocketError::errnoSuffix(ENOENT), " (No such file or directory)");
}

TEST(UnixType, PathMustFitTheAddressWithItsNul) {
  // The path field of a Linux Unix address holds 108 bytes, one of them for the closing NUL, which
  // leaves 107 characters. One more letter must be refused.
  const std::string longest(UnixType::maximumPathLength, 'a');
  EXPECT_EQ(UnixType::maximumPathLength, 107u);
  EXPECT_NO_THROW(UnixType{longest});
  try {
    UnixType{longest + "a"};
    FAIL() << "expected nameTooLong";
  } catch (const UnixType::Error& error) {
    EXPECT_EQ(error.what(), longest + "a is too long for a Unix Domain Socket path");
  }
}

TEST(Socket, OperationsInTheWrongStateNameTheOperation) {
  UnixPair pair;
  testsupport::TemporaryDirectory dir;
  Socket created(UnixType((dir / "unused").string()), true);
  std::uint8_t buffer[4];
  // The listener is listening, client and server are connected, and the third socket is still
  // created, so each row meets a state that its operation does not accept. Note that acceptStream
  // reports itself as "accept".
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { pair.listener.connect(); }, "connect"},
      {[&] { pair.client.listen(); }, "listen"},
      {[&] { created.read(buffer); }, "read"},
      {[&] { created.write(bytesOf("x")); }, "write"},
      {[&] { created.receiveFileDescriptor(); }, "receiveFileDescriptor"},
      {[&] { created.accept(); }, "accept"},
      {[&] { created.acceptStream(); }, "accept"},
      {[&] { pair.server->accept(); }, "accept"},
  };
  for (const auto& [operation, name] : cases)
    EXPECT_EQ(socketErrorOf(operation), SocketError::invalidOperationOnSocket(name)) << name;

  // A wrapped descriptor starts out created even when it is connected.
  Socket wrapped(::dup(pair.client.fileDescriptor()), UnixType(pair.path), true);
  EXPECT_EQ(socketErrorOf([&] { wrapped.write(bytesOf("x")); }),
            SocketError::invalidOperationOnSocket("write"));
}

TEST(Socket, ClosedSocketFailsStateCheckFirstThenClosed) {
  UnixPair pair;
  testsupport::TemporaryDirectory dir;
  Socket created(UnixType((dir / "unused").string()), true);
  created.close();
  pair.client.close();
  EXPECT_EQ(pair.client.fileDescriptor(), -1);
  EXPECT_NO_THROW(pair.client.close());
  std::uint8_t buffer[4];
  int one = 1;
  // Closing does not change the recorded state. The first socket was closed while created, so
  // connect passes the state check and then finds it closed; the client was closed while
  // connected, so its connect already fails on the state.
  const std::pair<std::function<void()>, SocketError> cases[] = {
      {[&] { created.connect(); }, SocketError::closed()},
      {[&] { pair.client.connect(); }, SocketError::invalidOperationOnSocket("connect")},
      {[&] { pair.client.read(buffer); }, SocketError::closed()},
      {[&] { pair.client.write(bytesOf("x")); }, SocketError::closed()},
      {[&] { pair.client.shutdown(Socket::ShutdownOption::write); }, SocketError::closed()},
      {[&] { pair.client.setSockOpt(SO_KEEPALIVE, &one, sizeof one); }, SocketError::closed()},
      {[&] { pair.client.setTimeout(Socket::TimeoutOption::receive, 1); }, SocketError::closed()},
  };
  for (const auto& [operation, expected] : cases)
    EXPECT_EQ(socketErrorOf(operation), expected) << expected.what();
}

TEST(Socket, UnixRoundTripAndPeerCloseEndsReading) {
  UnixPair pair;
  EXPECT_EQ(pair.client.write(bytesOf("ping")), 4u);
  EXPECT_EQ(readSome(*pair.server), "ping");
  pair.server->write(bytesOf("pong"));
  EXPECT_EQ(readSome(pair.client), "pong");
  EXPECT_EQ(pair.server->socketState(), Socket::SocketState::connected);

  // Empty data never reaches the system: after shutting down writing, a real
  // write would fail with EPIPE.
  pair.client.shutdown(Socket::ShutdownOption::write);
  EXPECT_EQ(pair.client.write({}), 0u);

  pair.client.close();
  // The end of the stream comes as the closed error and not as a read of zero bytes, so callers
  // need no special case for an empty result.
  EXPECT_EQ(socketErrorOf([&] { readSome(*pair.server); }), SocketError::closed());

  // Writing to a peer that has gone fails with the file handle's own error
  // instead of ending the process with SIGPIPE.
  const sighandler_t previous = ::signal(SIGPIPE, SIG_DFL);
  try {
    pair.server->write(bytesOf("anyone there?"));
    ADD_FAILURE() << "expected EPIPE";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EPIPE, std::generic_category()));
  }
  ::signal(SIGPIPE, previous);
}

TEST(Socket, ListenReplacesStaleFilesOnlyWhenAskedAndSetsPermissions) {
  testsupport::TemporaryDirectory dir;
  const std::string path = (dir / "s").string();
  testsupport::writeFile(path, "stale");

  Socket refused(UnixType(path), true);
  const auto error = socketErrorOf([&] { refused.listen(); });
  ASSERT_TRUE(error.has_value());
  // bind reports this error for an existing file of any kind, even a regular one such as the stale
  // file here.
  EXPECT_EQ(error->description(), "socket: error could not bind to " + path + " (Address already in use)");
  EXPECT_EQ(refused.socketState(), Socket::SocketState::created) << "a failed listen may be repeated";

  // Here the type asks for mode 0600 and for an existing file to be replaced, so the same path
  // that was refused above can now be bound.
  Socket replacing(UnixType(path, 0600, true), true);
  replacing.listen();
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Shows that the regular file is really gone: the path now names a socket, with exactly the
  // permission bits asked for.
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Asking for replacement must not fail when there is nothing at the path to remove.
  Socket fresh(UnixType((dir / "absent").string(), std::nullopt, true), true);
  EXPECT_NO_THROW(fresh.listen());
}

TEST(Socket, AcceptStreamDeliversInOrderIsSingleAndEndsOnClose) {
  testsupport::TemporaryDirectory dir;
  const std::string path = (dir / "s").string();
  Socket listener(UnixType(path), true);
  listener.listen();
  AcceptStream stream = listener.acceptStream();
  EXPECT_EQ(socketErrorOf([&] { listener.acceptStream(); }), SocketError::acceptStreamExists());

  std::vector<std::unique_ptr<Socket>> clients;
  for (const std::string name : {"first", "second", "third"}) {
    clients.push_back(std::make_unique<Socket>(UnixType(path), true));
    // Connecting and writing before next() means that both the connection and its data are already
    // queued, so this single thread does not wait for itself.
    clients.back()->connect();
    clients.back()->write(bytesOf(name));
    auto accepted = stream.next();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(readSome(*accepted), name);
    // The client never bound an address of its own, so the accepted side has no path to show.
    EXPECT_EQ(accepted->type()->description(), "") << "an unnamed peer";
  }
  listener.close();
  // Closing the listener ends the sequence with a null pointer and no exception, so a loop over
  // next() can simply stop.
  EXPECT_EQ(stream.next(), nullptr);
}

// The listening descriptor is the caller's: watching it for connections
// leaves it in the mode the caller chose, so its own accept still blocks.
TEST(Socket, AcceptStreamKeepsTheListenersMode) {
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    testsupport::TemporaryDirectory dir;
    const std::string path = (dir / "s").string();
    Socket listener(UnixType(path), true);
    listener.listen();
    const int fd = listener.fileDescriptor();
    if (!blocking) {
      // Adds the flag to those already set, because F_SETFL replaces the whole set of status
      // flags.
      ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }
    AcceptStream stream = listener.acceptStream();
    for (const std::string name : {"first", "second"}) {
      Socket client(UnixType(path), true);
      client.connect();
      client.write(bytesOf(name));
      auto accepted = stream.next();
      ASSERT_NE(accepted, nullptr);
      EXPECT_EQ(readSome(*accepted), name);
      // Checked after each connection and not just once, so a mode changed while waiting or
      // accepting would show. The masked value is 0 in the blocking run and O_NONBLOCK in the
      // other.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, blocking ? 0 : O_NONBLOCK);
    }
    listener.close();
    EXPECT_EQ(stream.next(), nullptr);
  }
}

TEST(Socket, ReceivesADescriptorFromAnotherProcess) {
  testsupport::TemporaryDirectory dir;
  const std::string path = (dir / "s").string();
  Socket listener(UnixType(path), true);
  listener.listen();

  // The listener exists before the fork, so the child can connect at once and its connection waits
  // in the queue until the parent accepts it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and _exit.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so the path copied without its NUL is still ended by one.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // Each step that is checked has its own exit code from 1 to 5, so the status printed by the
    // parent tells which one failed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) ::_exit(2);
    const char text[] = "written by the child";
    // The 20 bytes fit in the pipe's buffer, so the write does not wait for a reader. The array
    // has 21 bytes with its NUL, hence the minus one.
    if (::write(pipeFds[1], text, sizeof text - 1) != sizeof text - 1) ::_exit(3);
    ::close(pipeFds[1]);
    const std::uint8_t byte = 'x';
    // The receiver gets a new descriptor for the same pipe end, so the text stays readable after
    // the child has exited.
    if (testsupport::sendWithDescriptors(fd, {&byte, 1}, {&pipeFds[0], 1}) != 1) ::_exit(4);
    // Then a plain byte without any descriptor.
    if (::write(fd, "y", 1) != 1) ::_exit(5);
    ::_exit(0);
  }
  auto connection = listener.accept();
  const int received = connection->receiveFileDescriptor();
  ASSERT_GE(received, 0);
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(received, buffer, sizeof buffer))),
            "written by the child");
  // The received descriptor must be marked close-on-exec, or programs started later would inherit
  // it.
  EXPECT_NE(::fcntl(received, F_GETFD) & FD_CLOEXEC, 0);
  ::close(received);
  // The plain byte "y" is readable data but carries no descriptor, which has to be an error and
  // not a stale or made-up number.
  EXPECT_EQ(socketErrorOf([&] { connection->receiveFileDescriptor(); }),
            SocketError::invalidFileDescriptor());

  int status = 0;
  // Collects the child, so no zombie stays behind, and brings any failure on its side into this
  // test.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(Socket, OptionsAndTimeouts) {
  UnixPair pair;
  int one = 1;
  EXPECT_NO_THROW(pair.client.setSockOpt(SO_KEEPALIVE, &one, sizeof one));
  const auto badOption = socketErrorOf([&] { pair.client.setSockOpt(-1, &one, sizeof one); });
  ASSERT_TRUE(badOption.has_value());
  // The payload is the message without the "socket: error " prefix that the full description
  // carries.
  EXPECT_EQ(badOption->payload(), "failed to set sockopt (Protocol not available)");

  pair.client.setTimeout(Socket::TimeoutOption::receive, 1);
  timeval set{};
  socklen_t length = sizeof set;
  // Asks the kernel directly, so the test sees the value really set and not one merely remembered
  // by the class.
  ASSERT_EQ(::getsockopt(pair.client.fileDescriptor(), SOL_SOCKET, SO_RCVTIMEO, &set, &length), 0);
  EXPECT_EQ(set.tv_sec, 1);
  pair.client.setTimeout(Socket::TimeoutOption::send, 2);
  ASSERT_EQ(::getsockopt(pair.client.fileDescriptor(), SOL_SOCKET, SO_SNDTIMEO, &set, &length), 0);
  EXPECT_EQ(set.tv_sec, 2);

  // Nothing arrives: the read gives up after the receive time-out.
  std::uint8_t buffer[4];
  const auto timedOut = socketErrorOf([&] { pair.client.read(buffer); });
  ASSERT_TRUE(timedOut.has_value());
  // A blocking read that runs into its receive time-out fails with EAGAIN, the same number a
  // non-blocking read gives when no data is there.
  EXPECT_EQ(timedOut->errnoValue(), EAGAIN);
  EXPECT_EQ(timedOut->payload(), "error reading from connection (Resource temporarily unavailable)");
}

TEST(VsockType, AddressTextAndConstants) {
  // The constructor takes the port first and the CID second, while the text puts the CID first:
  // port 1024 on CID 3 reads "3:1024".
  const VsockType type(1024, 3);
  EXPECT_EQ(type.description(), "3:1024");
  EXPECT_EQ(type.domain(), 40);
  EXPECT_EQ(VsockType::anyCID, 0xFFFFFFFFu);
  EXPECT_EQ(VsockType::hostCID, 2u);
  type.withSockAddr([](const sockaddr* address, socklen_t length) {
    // The length is checked before the cast below; a failed ASSERT leaves only the lambda, which
    // is enough to skip the reads.
    ASSERT_EQ(length, sizeof(sockaddr_vm));
    const auto* vm = reinterpret_cast<const sockaddr_vm*>(address);
    EXPECT_EQ(vm->svm_family, AF_VSOCK);
    EXPECT_EQ(vm->svm_port, 1024u);
    EXPECT_EQ(vm->svm_cid, 3u);
  });
}

TEST(VsockType, FailedConnectNamesTheAddress) {
  // Held by pointer so that a failure to create the socket can become a skip, while the socket
  // itself lives on after the try block.
  std::unique_ptr<Socket> socket;
  try {
    socket = std::make_unique<Socket>(VsockType(1024, 3), true);
  } catch (const SocketError& error) {
    GTEST_SKIP() << "vsock sockets are not available here: " << error.what();
  }
  const auto error = socketErrorOf([&] { socket->connect(); });
  ASSERT_TRUE(error.has_value());
  // Why the connection fails depends on the machine, so the expected text is rebuilt from the
  // errno that the error carries.
  EXPECT_EQ(error->payload(),
            "could not connect to socket 3:1024" + SocketError::errnoSuffix(error->errnoValue()));
  // A failed connect leaves the socket in the created state and not half connected.
  EXPECT_EQ(socket->socketState(), Socket::SocketState::created);
}

TEST(VsockType, LocalCID) {
  // A descriptor that is no vsock device makes the query fail on every machine, so this half runs
  // even where vsock is absent and the rest is skipped.
  const int notVsock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto error = socketErrorOf([&] { VsockType::getLocalCID(notVsock); });
  ::close(notVsock);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->payload(), "failed to get local cid" + SocketError::errnoSuffix(error->errnoValue()));

  if (::access("/dev/vsock", R_OK) != 0) GTEST_SKIP() << "no /dev/vsock here";
  const int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "vsock sockets are not available here";
  const std::uint32_t cid = VsockType::getLocalCID(fd);
  ::close(fd);
  EXPECT_NE(cid, VsockType::anyCID);
}

TEST(SocketHelpers, ControlMessageLayout) {
  // The VT_ helpers have to agree with the system's own CMSG_ macros, or messages built with one
  // and read with the other would not match.
  EXPECT_EQ(VT_CMSG_SPACE(sizeof(int)), CMSG_SPACE(sizeof(int)));
  // Aligned for the header type, because the raw bytes are read as a cmsghdr.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = VT_CMSG_FIRSTHDR(&message);
  ASSERT_EQ(static_cast<void*>(header), static_cast<void*>(control));
  EXPECT_EQ(VT_CMSG_DATA(header), CMSG_DATA(header));
  // One byte less than a header is the largest length that must still give no header.
  message.msg_controllen = sizeof(cmsghdr) - 1;
  EXPECT_EQ(VT_CMSG_FIRSTHDR(&message), nullptr) << "a buffer shorter than one header has none";
}

namespace {

// A Unix address whose accept fails with a chosen error after taking the
// connection, to drive the accept sequence's failure paths.
class FailingAcceptType : public UnixType {
 public:
  FailingAcceptType(std::string path, SocketError failure)
      : UnixType(std::move(path)), failure_(std::move(failure)) {}
  // The real accept runs first, so the connection leaves the queue. Its descriptor must be closed
  // here, because the throw leaves no one else to own it.
  std::pair<int, std::shared_ptr<const VantrelOS::SocketType>> accept(int fd) const override {
    ::close(UnixType::accept(fd).first);
    throw failure_;
  }

 private:
  SocketError failure_;
};

}  // namespace

TEST(Socket, AcceptSequenceEndsNormallyOnClosedAndWithAnyOtherError) {
  const SocketError otherError = SocketError::withErrno("accept failed (Too many open files)", EMFILE);
  const std::pair<SocketError, bool> cases[] = {{SocketError::closed(), false}, {otherError, true}};
  for (const auto& [failure, endsWithError] : cases) {
    testsupport::TemporaryDirectory dir;
    const std::string path = (dir / "s").string();
    Socket listener(FailingAcceptType(path, failure), true);
    listener.listen();
    AcceptStream stream = listener.acceptStream();
    Socket client(UnixType(path), true);
    client.connect();
    // With the other error next() throws before anything is compared, so the check for a null
    // result counts only in the closed case.
    const auto error = socketErrorOf([&] { EXPECT_EQ(stream.next(), nullptr); });
    if (endsWithError) {
      EXPECT_EQ(error, failure);
    } else {
      EXPECT_FALSE(error.has_value()) << error->what();
    }
    // The recorded source stays until close().
    EXPECT_EQ(socketErrorOf([&] { listener.acceptStream(); }), SocketError::acceptStreamExists());
  }
}
